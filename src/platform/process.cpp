#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/device.h"
#include "util/strings.h"

extern char** environ;

namespace fh::platform {

namespace fs = std::filesystem;

namespace {

std::mutex gLogMu;
std::string gLogFolder;  // guarded by gLogMu

std::mutex gChildrenMu;
std::vector<std::shared_ptr<Process>> gChildren;  // guarded by gChildrenMu
std::function<void()> gStopHook;                   // set once at start-up

int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::string folderOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Spawns program with stdin from /dev/null and stdout/stderr on outFd (or
// /dev/null when outFd < 0). The child gets the default signal set-up and
// no descriptors beyond the three standard ones.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int outFd,
                    const std::string& workDir, bool quietErrors = false, int errFd = -1) {
  std::string path = program;
  if (path.find('/') == std::string::npos) {
    path = lookPath(program);
    if (path.empty()) return fail("cannot start \"" + program + "\": not found on this device");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    else if (quietErrors) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    else posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("cannot start " + path + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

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

void setLogFolder(const std::string& folder) {
  std::lock_guard lock(gLogMu);
  gLogFolder = folder;
}

std::string logFolder() {
  std::lock_guard lock(gLogMu);
  return gLogFolder;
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
  auto pid = spawn(program, args, logFd, folderOf(program));
  if (logFd >= 0) ::close(logFd);
  if (!pid) return fail(pid.error());
  return std::make_shared<Process>(*pid);
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn(program, args, -1, "");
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
  bool tooLong = false;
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
          tooLong = true;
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
  if (tooLong) return fail(program + ": output longer than " + std::to_string(maxBytes) + " bytes");
  return w;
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
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(*it);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
      std::error_code sec;
      bool isDir = e.is_directory(sec) && !e.is_symlink(sec);
      if (isDir) walk(e.path());
      else visit(e.path().string());
    }
  };
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(root, ec))) walk(root);
}

std::string findFile(const std::string& root, const std::string& name,
                     const std::vector<std::string>& preferences) {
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

std::string findProgram(const std::string& name, const std::string& override,
                        const std::string& folder, const std::vector<std::string>& subFolders) {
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
