// Starting the real fernhold program for a test and watching its console.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace fh::test {

// The path of the built fernhold program.
std::string fernholdPath();

// A fresh empty folder under the system's temporary folder, removed at exit
// of the owning object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes a file (making its folders) and returns its full path.
  std::string write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

class Program {
 public:
  // Starts program (a path, or a name looked up on PATH) with args; stdout
  // and stderr are kept in files.
  Program(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {});
  ~Program();  // kills the program if it still runs

  // Waits until stdout holds text; false on timeout or when the program ended.
  bool waitFor(const std::string& text, int timeoutMs = 10000);
  // The port from the "Open this in a web browser:" line (waits for it); 0 when absent.
  int port(int timeoutMs = 10000);
  std::string out() const;
  std::string err() const;
  void signal(int sig);
  // Waits for the program to end; its exit status, 128+signal, or -1 on timeout.
  int wait(int timeoutMs = 10000);
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A drive whose top is a fresh folder, with a copy of fernhold two folders
// below it (Fernhold/bin), so that the settings file and the logs beside the
// program are the test's own.
class DriveCopy {
 public:
  DriveCopy();
  std::string root() const { return dir.path(); }
  const std::string& program() const { return program_; }
  std::string settingsFile() const { return dir.path() + "/Fernhold/bin/settings.json"; }
  TempDir dir;

 private:
  std::string program_;
};

// Starts fernhold on root with -nobrowser and any extra arguments.
std::vector<std::string> libraryArgs(const std::string& root, int port, std::vector<std::string> extra = {});

// A port on 127.0.0.1 that nothing listens on now.
int unusedPort();

}  // namespace fh::test

namespace fh::test {

// count consecutive loopback ports held open by this test (listening), so
// that a server under test finds them taken.
class PortBlock {
 public:
  explicit PortBlock(int count);
  ~PortBlock();
  int base() const { return base_; }
  void release(int offset);

 private:
  int base_ = 0;
  std::vector<int> fds_;
};

}  // namespace fh::test
