// The installer's running side: its requests, the plan asked of the kit's
// script, and the one download job the script runs.
//
// The script is the kit's "Get-Mosswell.ps1", run by PowerShell ("pwsh" on
// Linux) with its arguments as a list, never through a shell. A download
// runs in a process group of its own so that stopping it ends the script
// and everything it started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/request.h"
#include "installer/installer.h"
#include "platform/process.h"
#include "util/result.h"

namespace fh::installer {

inline constexpr std::string_view kScriptName = "Get-Mosswell.ps1";

// A prepared run of the script: the program, its arguments and the folder
// it runs in.
struct ScriptCommand {
  std::string program;
  std::vector<std::string> args;
  std::string workDir;
};

struct InstallerOptions {
  // The PowerShell program, looked up on the search path.
  std::string shell = "pwsh";
  // How long a plan may take before the script is stopped.
  std::chrono::milliseconds planTimeout = std::chrono::minutes(5);
  // How often the destination's size is measured at most.
  std::chrono::milliseconds measureEvery = std::chrono::milliseconds(2500);
  // Opens a page or a file for the user (the browser, the file manager).
  std::function<void(const std::string&)> open;
};

class Installer {
 public:
  Installer(std::string kitFolder, std::string token, InstallerOptions options = {});
  // Stops a running download and joins the job's threads.
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  const std::string& kitFolder() const { return kit_; }
  const std::string& token() const { return token_; }

  // The script's run with args: the shell, "-NoProfile -ExecutionPolicy
  // Bypass -File <script>", then args; an error sentence without the shell.
  Result<ScriptCommand> installerCmd(const std::vector<std::string>& args) const;

  // Wraps h in the full guard (a local Host and the setup token).
  http::HandlerFunc guarded(http::HandlerFunc h) const;

  void handlePage(http::ResponseWriter& w, http::Request& r);
  void handleDrives(http::ResponseWriter& w, http::Request& r);
  void handlePlan(http::ResponseWriter& w, http::Request& r);
  void handleStart(http::ResponseWriter& w, http::Request& r);
  void handleProgress(http::ResponseWriter& w, http::Request& r);
  void handleStop(http::ResponseWriter& w, http::Request& r);
  void handleOpen(http::ResponseWriter& w, http::Request& r);

  // Ends a running download (as the stop request does) and waits for its
  // threads; used when the installer itself is asked to end.
  void shutdown();

 private:
  struct Job {
    std::shared_ptr<platform::Process> proc;  // absent before the first start
    std::string dest;
    double totalGB = 0, reserveGB = 0;
    bool running = false, done = false, stopped = false;
    std::string error;
    std::optional<std::chrono::steady_clock::time_point> started, ended;
    std::deque<std::string> out;  // newest 60 lines
    int64_t bytes = 0;
    std::optional<std::chrono::steady_clock::time_point> measured;
  };
  struct PlanEntry {
    std::chrono::steady_clock::time_point at;
    std::string data;
  };

  // Set by a job's output reader once the output has ended, so that its
  // waiter records the end only after the last lines (which say what went
  // wrong) are in.
  struct OutputEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;  // guarded by mu
  };
  void readOutput(int fd, std::shared_ptr<OutputEnd> end);
  void waitFor(std::shared_ptr<platform::Process> proc, std::shared_ptr<OutputEnd> end);
  void joinFinished();
  // Marks a running download stopped and ends its process tree.
  void stopJob();

  const std::string kit_;
  const std::string token_;
  const InstallerOptions options_;

  std::mutex planMu_;
  std::map<std::string, PlanEntry> plans_;  // guarded by planMu_

  std::mutex jobMu_;
  Job job_;  // guarded by jobMu_

  // The job's output readers and waiters; joined when finished and at the end.
  std::mutex threadsMu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Worker> workers_;  // guarded by threadsMu_
};

// The time as "_choices.json" keeps it: local time, RFC 3339, to the second.
std::string rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace fh::installer
