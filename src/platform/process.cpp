#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "platform/device.h"
#include "util/files.h"
#include "util/strings.h"

extern char** environ;

namespace fh::platform {

namespace fs = std::filesystem;

namespace {

std::mutex gLogMu;
std::string gLogFolder;  // guarded by gLogMu

std::mutex gChildrenMu;
std::vector<std::shared_ptr<Process>> gChildren;  // guarded by gChildrenMu
std::function<void()> gStopHook;                  // set once at start-up

int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// What a child is started with, all made before the fork: between fork and
// exec the child may only make system calls.
struct Plan {
  std::string path;
  std::vector<char*> argv;
  int in = -1, out = -1, err = -1;  // -1: /dev/null
  std::string workDir;
  bool endWithUs = true;  // the parent-death signal
  bool ownGroup = false;  // leads a process group of its own
};

std::atomic<rlim_t> gChildFileLimit{0};  // 0: leave the limit as it is

// Runs in the forked child; never returns.
[[noreturn]] void becomeChild(const Plan& plan, pid_t parent, int report) {
  auto failed = [&](int err) {
    (void)!::write(report, &err, sizeof err);
    _exit(127);
  };
  // The child ends when we do, however we end.
  if (plan.endWithUs) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed(errno);
    if (::getppid() != parent) _exit(127);  // we were already gone
  }
  if (plan.ownGroup && ::setpgid(0, 0) != 0) failed(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &dfl, nullptr);
  if (rlim_t limit = gChildFileLimit.load(); limit != 0) {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && limit < rl.rlim_cur) {
      rl.rlim_cur = limit;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) failed(errno);
  int want[3] = {plan.in >= 0 ? plan.in : null, plan.out >= 0 ? plan.out : null, plan.err >= 0 ? plan.err : null};
  for (int fd = 0; fd < 3; fd++)
    if (::dup2(want[fd], fd) < 0) failed(errno);
  // Every other descriptor goes, but the one that reports a failed start
  // (it closes itself at exec).
  const unsigned keep = static_cast<unsigned>(report);
  bool closed = (keep <= 3 || ::syscall(SYS_close_range, 3u, keep - 1, 0u) == 0) &&
                ::syscall(SYS_close_range, keep + 1, ~0u, 0u) == 0;
  if (!closed)
    for (int fd = 3; fd < 65536; fd++)
      if (fd != report) ::close(fd);
  if (!plan.workDir.empty() && ::chdir(plan.workDir.c_str()) != 0) failed(errno);
  ::execve(plan.path.c_str(), plan.argv.data(), environ);
  failed(errno);
  _exit(127);
}

std::atomic<int> gStallsForTests{0};
std::atomic<std::chrono::milliseconds::rep> gExecBoundMs{5000};

// One fork; the child's exec (or its failure) is awaited for at most the
// bound. A child that gets neither far (an emulator's fork can hang in the
// child before it runs any of our code) is killed: nullopt.
std::optional<Result<pid_t>> forkExecOnce(const Plan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  const pid_t parent = ::getpid();
  const bool stall = gStallsForTests.load() > 0 && gStallsForTests.fetch_sub(1) > 0;
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail("cannot start " + plan.path + ": " + std::strerror(e));
  }
  if (pid == 0) {
    if (stall)
      for (;;) ::pause();
    ::close(report[0]);
    becomeChild(plan, parent, report[1]);
  }
  ::close(report[1]);
  // The pipe ends when the child execs (it closes at exec) or dies; before
  // that it carries the errno of a failed start.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gExecBoundMs.load());
  int err = 0;
  ssize_t n = -1;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd pfd{report[0], POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the bound passed
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    break;
  }
  ::close(report[0]);
  if (n < 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail("cannot start " + plan.path + ": " + std::strerror(err));
  }
  return pid;
}

Result<pid_t> forkExec(const Plan& plan) {
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; i++)
    if (auto r = forkExecOnce(plan)) return std::move(*r);
  std::fprintf(stderr, "Programs: %s did not start (%d tries)\n", plan.path.c_str(), kTries);
  return fail("cannot start " + plan.path + ": it did not begin to run within " +
              std::to_string(gExecBoundMs.load() / 1000) + " seconds, " + std::to_string(kTries) + " times");
}

}  // namespace

void stallNextChildrenForTests(int n, std::chrono::milliseconds bound) {
  gStallsForTests = n;
  gExecBoundMs = bound.count();
}

namespace {

// Children are started from one thread that lives as long as the program:
// the parent-death signal follows the thread that started a child, so a
// child started from a short-lived thread would be killed when that thread
// ends.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner s;
    return s;
  }
  ~Spawner() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Result<pid_t> start(const Plan& plan) {
    Job job{&plan};
    std::unique_lock lock(mu_);
    if (stopping_) return fail("cannot start " + plan.path + ": the program is ending");
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    return std::move(job.result);
  }

 private:
  struct Job {
    const Plan* plan;
    Result<pid_t> result = fail("not started");
    bool done = false;
  };

  Spawner() : thread_([this] { run(); }) {}

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      while (!queue_.empty()) {
        Job* job = queue_.front();
        queue_.pop_front();
        lock.unlock();
        Result<pid_t> r = forkExec(*job->plan);
        lock.lock();
        job->result = std::move(r);
        job->done = true;
        cv_.notify_all();
      }
      if (stopping_) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  std::thread thread_;      // declared last: started once the rest is ready
};

// Starts program with stdin from /dev/null and stdout/stderr on outFd (or
// /dev/null when outFd < 0). The child gets the default signal set-up, no
// descriptors beyond the three standard ones, the open-file limit the
// program itself was given, and the parent-death signal.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int outFd,
                    const std::string& workDir, bool quietErrors = false, int errFd = -1, bool endWithUs = true) {
  Plan plan;
  plan.endWithUs = endWithUs;
  plan.path = program;
  if (plan.path.find('/') == std::string::npos) {
    plan.path = lookPath(program);
    if (plan.path.empty()) return fail("cannot start \"" + program + "\": not found on this device");
  }
  plan.out = outFd;
  plan.err = outFd < 0 ? -1 : errFd >= 0 ? errFd : quietErrors ? -1 : outFd;
  plan.workDir = workDir;
  plan.argv.push_back(const_cast<char*>(plan.path.c_str()));
  for (const auto& a : args) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  return Spawner::instance().start(plan);
}

}  // namespace

void Process::signalGroup(int sig) {
  // The leader's id names the group as long as any member lives; right after
  // the leader is reaped it is still the group of what the leader started.
  ::kill(-pid_, sig);
}

void Process::kill() {
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

int Process::wait() {
  // Wait without reaping, so that kill() can never hit a recycled pid.
  siginfo_t info;
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (!reaped_) {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = decodeStatus(st);
    reaped_ = true;
  }
  return status_;
}

bool Process::exited() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

bool Process::poll() {
  std::lock_guard lock(mu_);
  if (reaped_) return true;
  int st = 0;
  pid_t got;
  while ((got = waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got != pid_) return false;
  status_ = decodeStatus(st);
  reaped_ = true;
  return true;
}

std::optional<bool> listensOn(pid_t pid, int port) {
  // The listening sockets on port, by inode, from the kernel's tables
  // ("sl local_address rem_address st ... inode"; state 0A is LISTEN).
  std::vector<std::string> inodes;
  bool readable = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = readFile(table);
    if (!text) continue;
    readable = true;
    bool heading = true;
    for (std::string_view line : split(*text, '\n')) {
      if (std::exchange(heading, false)) continue;
      const std::vector<std::string_view> fields = fh::fields(line);
      if (fields.size() < 10 || fields[3] != "0A") continue;
      const std::string_view local = fields[1];
      size_t colon = local.rfind(':');
      unsigned localPort = 0;
      if (colon == std::string_view::npos ||
          std::from_chars(local.data() + colon + 1, local.data() + local.size(), localPort, 16).ec != std::errc{} ||
          static_cast<int>(localPort) != port)
        continue;
      inodes.push_back("socket:[" + std::string(fields[9]) + "]");
    }
  }
  if (!readable) return std::nullopt;
  if (inodes.empty()) return false;
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  for (const auto& entry : it) {
    char target[64];
    ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target);
    if (n <= 0) continue;
    if (std::find(inodes.begin(), inodes.end(), std::string_view(target, static_cast<size_t>(n))) != inodes.end())
      return true;
  }
  return false;
}

void setLogFolder(const std::string& folder) {
  std::lock_guard lock(gLogMu);
  gLogFolder = folder;
}

std::string logFolder() {
  std::lock_guard lock(gLogMu);
  return gLogFolder;
}

namespace {

// Field 22 of /proc/PID/stat: when the process started, in clock ticks
// since boot. With the pid it names one process for as long as the machine runs.
std::optional<uint64_t> startTime(pid_t pid) {
  // Read through a descriptor of /proc by a relative name: an emulator
  // (qemu, running the arm64 build) answers the program's own
  // "/proc/<pid>/stat" with figures of its own, whose start time can be a
  // tick later than the one every other process reads, so that a later
  // start would take our children for leftovers and end them.
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return std::nullopt;
  const int fd = ::openat(proc, (std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  ::close(proc);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  ssize_t n;
  while ((n = ::read(fd, text.data(), text.size())) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  auto close = text.rfind(')');  // the name may hold spaces and brackets
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  std::vector<std::string_view> fields = split(std::string_view(text).substr(close + 2), ' ');
  // Fields after the name start at field 3.
  if (fields.size() < 20) return std::nullopt;
  uint64_t t = 0;
  auto f = fields[19];
  auto r = std::from_chars(f.data(), f.data() + f.size(), t);
  if (r.ec != std::errc()) return std::nullopt;
  return t;
}

std::string exeOf(pid_t pid) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Whether pid is still the process that started at start.
bool stillRunning(pid_t pid, uint64_t start) {
  auto now = startTime(pid);
  return now && *now == start;
}

// The note: "CHILD CHILD-START PARENT PARENT-START\nEXE\n".
void writeChildNote(const std::string& folder, const std::string& logName, pid_t child) {
  auto childStart = startTime(child);
  auto myStart = startTime(::getpid());
  if (!childStart || !myStart) return;
  std::string note = std::to_string(child) + " " + std::to_string(*childStart) + " " + std::to_string(::getpid()) +
                     " " + std::to_string(*myStart) + "\n" + exeOf(child) + "\n";
  if (Status st = writeStateFile(folder + "/" + logName + ".pid", note); !st) {
    const std::string name = logName.ends_with(".log") ? logName.substr(0, logName.size() - 4) : logName;
    std::fprintf(stderr,
                 "Could not write down which %s this run started, so a later start cannot end it should it be left "
                 "running (%s).\n",
                 name.c_str(), st.error().c_str());
  }
}

}  // namespace

void setChildFileLimit(size_t limit) { gChildFileLimit = static_cast<rlim_t>(limit); }

std::vector<std::string> endLeftoverChildren() {
  std::vector<std::string> lines;
  const std::string folder = logFolder();
  if (folder.empty()) return lines;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".log.pid")) continue;
    auto text = readFile(it->path().string());
    long long child = 0, parent = 0;
    unsigned long long childStart = 0, parentStart = 0;
    char exe[PATH_MAX + 1] = {0};
    const bool read = text && std::sscanf(text->c_str(), "%lld %llu %lld %llu\n%4096[^\n]", &child, &childStart,
                                          &parent, &parentStart, exe) == 5 && child > 1;
    const pid_t pid = static_cast<pid_t>(child);
    // Another run still using its child keeps it, and the note, which the
    // next start after that run reads.
    if (read && parent > 0 && stillRunning(static_cast<pid_t>(parent), parentStart)) continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
    // Ours only if it is the very process noted.
    if (!read || !stillRunning(pid, childStart) || exeOf(pid) != exe) continue;
    if (::kill(pid, SIGKILL) == 0)
      lines.push_back("Ended " + name.substr(0, name.size() - 8) + " (process " + std::to_string(pid) +
                      "), left running by an earlier start.");
  }
  return lines;
}

Result<std::shared_ptr<Process>> startProc(const std::string& program, const std::string& logName,
                                           const std::vector<std::string>& args) {
  int logFd = -1;
  std::string folder = logFolder();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    logFd = ::open((folder + "/" + logName).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  // The child changes folder before it runs the program: a relative name
  // would then be looked for from there.
  const std::string file = program.find('/') == std::string::npos ? program : absolutePath(program);
  auto pid = spawn(file, args, logFd, folderOf(file));
  if (logFd >= 0) ::close(logFd);
  if (!pid) return fail(pid.error());
  if (!folder.empty()) writeChildNote(folder, logName, *pid);
  return std::make_shared<Process>(*pid);
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  // Not ended with us: a browser opened this way may be this very process.
  auto pid = spawn(program, args, -1, "", false, -1, false);
  if (!pid) return fail(pid.error());
  // Reap it in the background so it never lingers as a zombie.
  auto proc = std::make_shared<Process>(*pid);
  std::thread([proc] { proc->wait(); }).detach();
  return {};
}

Result<Ran> runCollect(const std::string& program, const std::vector<std::string>& args, bool withErrors,
                       size_t maxBytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  auto pid = spawn(program, args, fds[1], "", !withErrors);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return fail(pid.error());
  }
  Process proc(*pid);
  Ran out;
  char buf[65536];
  bool tooLong = false;
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.output.size() + static_cast<size_t>(n) > maxBytes) {
      tooLong = true;
      proc.kill();
      break;
    }
    out.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  out.status = proc.wait();
  if (tooLong) return fail(program + ": output longer than " + std::to_string(maxBytes) + " bytes");
  return out;
}

Result<Watched> runWatched(const std::string& program, const std::vector<std::string>& args, const Cancel& cancel,
                           size_t maxBytes) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  auto pid = spawn(program, args, out[1], "", false, err[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    ::close(out[0]);
    ::close(err[0]);
    return fail(pid.error());
  }
  auto proc = std::make_shared<Process>(*pid);
  Watched w;
  {
    OnCancel killer(cancel, [proc] { proc->kill(); });
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&w.out, &w.err};
    char buf[65536];
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          fds[i].fd = -1;
          open--;
          continue;
        }
        // Error output is only kept for messages: its first 64 KiB will do.
        if (i == 1 && w.err.size() > 65536) continue;
        if (i == 0 && w.out.size() + static_cast<size_t>(n) > maxBytes) {
          if (!w.tooLong) w.out.append(buf, maxBytes - w.out.size());
          w.tooLong = true;
          proc->kill();
          continue;
        }
        into[i]->append(buf, static_cast<size_t>(n));
      }
    }
    w.status = proc->wait();
  }
  ::close(out[0]);
  ::close(err[0]);
  w.cancelled = cancel.fired();
  return w;
}

Result<Piped> startPiped(const std::string& program, const std::vector<std::string>& args, const std::string& workDir) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  Plan plan;
  plan.path = program;
  if (plan.path.find('/') == std::string::npos) {
    plan.path = lookPath(program);
    if (plan.path.empty()) {
      ::close(p[0]);
      ::close(p[1]);
      return fail("cannot start \"" + program + "\": not found on this device");
    }
  }
  plan.out = plan.err = p[1];
  plan.workDir = workDir;
  plan.ownGroup = true;
  plan.argv.push_back(const_cast<char*>(plan.path.c_str()));
  for (const auto& a : args) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  auto pid = Spawner::instance().start(plan);
  ::close(p[1]);
  if (!pid) {
    ::close(p[0]);
    return fail(pid.error());
  }
  return Piped{std::make_shared<Process>(*pid), p[0]};
}

void killTree(Process& p, std::chrono::milliseconds grace) {
  p.signalGroup(SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    siginfo_t info{};
    if (::waitid(P_PID, p.pid(), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == p.pid()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  p.signalGroup(SIGKILL);
  p.wait();
}

Result<std::string> runOutput(const std::string& program, const std::vector<std::string>& args, size_t maxBytes) {
  auto ran = runCollect(program, args, false, maxBytes);
  if (!ran) return fail(ran.error());
  if (ran->status != 0) return fail(program + " ended with status " + std::to_string(ran->status));
  return std::move(ran->output);
}

void addChild(std::shared_ptr<Process> p) {
  std::lock_guard lock(gChildrenMu);
  gChildren.push_back(std::move(p));
}

void setStopHook(std::function<void()> hook) { gStopHook = std::move(hook); }

void stopChildren() {
  if (gStopHook) gStopHook();
  std::lock_guard lock(gChildrenMu);
  for (auto& c : gChildren)
    if (c) c->kill();
  gChildren.clear();
}

void walkFiles(const std::string& root, const std::function<void(const std::string& path)>& visit) {
  // Depth first, entries of each folder in byte order of their names.
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
      std::error_code sec;
      bool isDir = e.is_directory(sec) && !e.is_symlink(sec);
      if (isDir)
        walk(e.path());
      else
        visit(e.path().string());
    }
  };
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(root, ec))) walk(root);
}

std::string findFile(const std::string& root, const std::string& name, const std::vector<std::string>& preferences) {
  std::vector<std::string> found;
  walkFiles(root, [&](const std::string& path) {
    if (iequals(fs::path(path).filename().string(), name)) found.push_back(path);
  });
  for (const auto& pref : preferences) {
    std::string p = asciiLower(pref);
    for (const auto& f : found)
      if (asciiLower(f).find(p) != std::string::npos) return f;
  }
  return found.empty() ? "" : found.front();
}

std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  const char* env = std::getenv("PATH");
  if (!env) return "";
  for (std::string_view dir : split(env, ':')) {
    std::string d = dir.empty() ? "." : std::string(dir);
    std::string candidate = d + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

std::string programFileName(const std::string& name) { return name; }

std::string findProgram(const std::string& name, const std::string& override, const std::string& folder,
                        const std::vector<std::string>& subFolders) {
  if (!override.empty()) return override;
  std::string onPath = lookPath(name);
  if (isAndroid() && !onPath.empty()) return onPath;
  for (const auto& sub : subFolders) {
    std::string dir = folder + "/" + sub;
    std::error_code ec;
    if (!fs::exists(dir, ec)) continue;
    std::string p = findFile(dir, programFileName(name));
    if (!p.empty()) return p;
  }
  return onPath;
}

}  // namespace fh::platform
