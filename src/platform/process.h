// Child programs: finding them on the drive or the machine, starting them
// with their output in a log file, and stopping them all at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/cancel.h"
#include "util/result.h"

namespace fh::platform {

// A started child program. kill() and wait() may be called from any threads;
// the process id is never signalled after it has been reaped.
class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Forceful termination (SIGKILL). Does nothing once the process has been reaped.
  void kill();

  // Blocks until the process ends and returns its exit status, or 128 + the
  // signal number when a signal ended it.
  int wait();

  // True once wait() has seen the end of the process.
  bool exited() const;

  // Reaps the process if it has ended, without waiting; true once it has.
  bool poll();

  // Sends sig to the process group the process leads (see startPiped),
  // also after the leader itself has ended: what it started may live on.
  void signalGroup(int sig);

 private:
  const pid_t pid_;
  mutable std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  int status_ = 0;       // guarded by mu_
};

// A child in a process group of its own whose standard output and error
// share one pipe; out is the pipe's read end, which the caller closes.
struct Piped {
  std::shared_ptr<Process> proc;
  int out = -1;
};

// Starts program (a path, or a name looked up on the search path) with
// args in workDir, in a group of its own, ending with us. Arguments go to
// the program as they are: no shell ever reads them.
Result<Piped> startPiped(const std::string& program, const std::vector<std::string>& args, const std::string& workDir);

// Ends a child started by startPiped and everything it started: SIGTERM to
// the whole group, SIGKILL to what is left after grace, then waits for it.
void killTree(Process& p, std::chrono::milliseconds grace = std::chrono::seconds(2));

// A child that has not begun to run its program a few seconds after the
// fork (an emulator's fork can hang in the child) is killed and started
// again, up to three times. For tests: the next n children stall that way,
// and each is given bound to begin.
void stallNextChildrenForTests(int n, std::chrono::milliseconds bound);

// The folder that receives child logs ("logs" beside the settings file).
// Set once at start-up, before any child is started.
void setLogFolder(const std::string& folder);
std::string logFolder();

// Starts program with args; its working folder is the program file's own
// folder (a program named relative to our working folder is still found;
// paths among args must be absolute, see absolutePath), stdout and stderr
// go to logFolder()/logName (created 0666, emptied), stdin is empty. A log
// that cannot be made discards the output instead.
// A note beside the log ("<logName>.pid") names the child and us, so that a
// later start can end a child an earlier run left behind.
//
// Every child started here gets the parent-death signal: it is killed when
// this program ends, however it ends.
Result<std::shared_ptr<Process>> startProc(const std::string& program, const std::string& logName,
                                           const std::vector<std::string>& args);

// Starts a program with no log (output discarded) and does not wait for it.
// Unlike other children it is not ended with us (it may become the
// user's browser).
Status startDetached(const std::string& program, const std::vector<std::string>& args);

// Runs program to its end, collecting stdout (and stderr with withErrors).
// An error only when it cannot start or writes more than maxBytes.
struct Ran {
  int status = 0;  // exit status, or 128 + signal
  std::string output;
};
Result<Ran> runCollect(const std::string& program, const std::vector<std::string>& args, bool withErrors,
                       size_t maxBytes = 1 << 20);

// Runs program to its end and returns what it wrote to stdout (stderr is
// discarded). An error when it cannot start, ends with a non-zero status, or
// writes more than maxBytes (it is then killed).
Result<std::string> runOutput(const std::string& program, const std::vector<std::string>& args,
                              size_t maxBytes = 64 << 20);

// Runs program to its end with stdout and stderr kept apart; it is killed at
// once when cancel fires (cancelled is then true), or when it writes more
// than maxBytes to stdout (tooLong is then true and out holds the first
// maxBytes). An error only when it cannot start.
struct Watched {
  int status = 0;  // exit status, or 128 + signal
  std::string out, err;
  bool cancelled = false;
  bool tooLong = false;
};
Result<Watched> runWatched(const std::string& program, const std::vector<std::string>& args, const Cancel& cancel,
                           size_t maxBytes = size_t{1} << 30);

// The open-file limit children start with: the one this program was given
// before it raised its own (0 leaves theirs as ours).
void setChildFileLimit(size_t limit);

// Ends the children an earlier run of this program left running: those
// named by a note in the log folder whose parent is no longer running.
// Returns a console line for each one ended; the notes are removed.
std::vector<std::string> endLeftoverChildren();

// Whether process pid holds the socket listening on TCP port (any local
// address) in this machine's network: nothing when that cannot be told
// (the system's socket tables are not readable, as on some phones).
std::optional<bool> listensOn(pid_t pid, int port);

// The children list: started archive servers. Guarded by its own mutex.
void addChild(std::shared_ptr<Process> p);

// Runs before the children list is emptied by stopChildren (the AI engine
// registers its own stop here). Set once at start-up.
void setStopHook(std::function<void()> hook);

// Runs the stop hook, then kills every listed child and empties the list.
void stopChildren();

// Calls visit for every entry under root that is not a folder (symbolic
// links to folders are not followed), depth first, each folder's entries in
// byte order of their names; unreadable folders are skipped.
void walkFiles(const std::string& root, const std::function<void(const std::string& path)>& visit);

// Walks root depth first, folders in name order, and collects every
// non-folder whose name equals name ignoring case. Returns the first
// collected path containing a preference (case-insensitive, preferences in
// order), else the first collected path, else "".
std::string findFile(const std::string& root, const std::string& name,
                     const std::vector<std::string>& preferences = {});

// Looks a program up on the drive and on the machine: override when set;
// the PATH copy on Android; else the first copy under folder/sub for each
// sub in order; else the PATH copy (may be "").
std::string findProgram(const std::string& name, const std::string& override, const std::string& folder,
                        const std::vector<std::string>& subFolders);

// The executable called name on $PATH, or "".
std::string lookPath(const std::string& name);

// The file name of a program: name itself here (".exe" is added on Windows only).
std::string programFileName(const std::string& name);

}  // namespace fh::platform
