/*
 * Answers questions about the host (program and settings folders, LAN addresses, file limit,
 * cores) and governs how the program reacts to signals. The address, folder and limit queries ask
 * the system afresh on each call and keep no state here. Signals take two routes: interrupts are
 * blocked and then collected synchronously by a waiting thread, while crash signals run a handler
 * that relies on tables filled beforehand. Interrupts must therefore be blocked before the wait
 * begins, and the crash tables filled before a fault occurs.
 */
#include "platform/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/device.h"
#include "platform/process.h"

namespace fh::platform {

// readlink() adds no terminating zero, so the string is built from the returned length. A program
// directly under the root gives "/" instead of an empty string, which here means failure.
std::string programFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  auto pos = exe.rfind('/');
  if (pos == std::string::npos) return "";
  return pos == 0 ? "/" : exe.substr(0, pos);
}

std::string userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value yields "" at once; HOME is consulted only when the variable is unset or
  // empty.
  if (xdg && *xdg) return xdg[0] == '/' ? std::string(xdg) : "";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "";
  return std::string(home) + "/.config";
}

std::string settingsPath(const std::string& programFolder) {
  std::string onDrive = programFolder + "/settings.json";
  // Saving replaces the file through a new one beside it, so the folder
  // must take new files too (a link's target folder, for a linked file).
  int fd = ::open(onDrive.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // The probe neither truncates nor writes, so existing settings survive it, but it leaves an
  // empty file where none existed.
  if (fd >= 0) {
    ::close(fd);
    char real[PATH_MAX];
    std::string folder = ::realpath(onDrive.c_str(), real) ? std::string(real) : onDrive;
    // For "/settings.json" the cut leaves an empty string, which stands for the root folder in the
    // check below.
    folder = folder.substr(0, folder.rfind('/'));
    if (::access(folder.empty() ? "/" : folder.c_str(), W_OK | X_OK) == 0) return onDrive;
  }
  std::string cfg = userConfigDir();
  if (cfg.empty()) return onDrive;
  // Each mkdir makes one level and its result is ignored: a folder that already exists is the
  // normal case, and other failures surface when the returned path is used.
  std::string dir = cfg + "/hollowmere";
  ::mkdir(cfg.c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
  return dir + "/settings.json";
}

void openBrowser(const std::string& address) {
  std::string opener = isAndroid() ? lookPath("termux-open-url") : "";
  if (opener.empty()) opener = lookPath("xdg-open");
  if (opener.empty()) return;
  (void)startDetached(opener, {address});
}

int lanRank(const std::string& address) {
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    if ((a >> 16) == 0xC0A8) return 0;             // 192.168.0.0/16
    if ((a >> 24) == 10) return 1;                 // 10.0.0.0/8
    if ((a >> 20) == (0xAC10 >> 4)) return 2;      // 172.16.0.0/12
    return 3;
  }
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return 3;
  return 9;
}

std::vector<std::string> lanAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      // getifaddrs() may list an interface without an address, so the pointer is tested before its
      // family is read.
      if (!it->ifa_addr || !(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
      uint32_t a = 0;
      if (it->ifa_addr->sa_family == AF_INET) {
        a = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;  // IPv6 proper is skipped
        // A mapped address carries its IPv4 part in the last four bytes, in network order.
        std::memcpy(&a, &v6.s6_addr[12], 4);
        a = ntohl(a);
      } else {
        continue;
      }
      if ((a >> 24) == 127 || (a >> 16) == 0xA9FE) continue;  // loopback, link-local
      in_addr n{htonl(a)};
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &n, text, sizeof text);
      out.emplace_back(text);
    }
    freeifaddrs(list);
  }
  if (out.empty()) {
    // No interface gave an address: ask the routing table which local
    // address would reach a typical home router. No packet is sent.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      inet_pton(AF_INET, "192.168.0.1", &to.sin_addr);
      if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        // Connecting a datagram socket fixes its local address, which getsockname() then reads
        // back.
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            (ntohl(local.sin_addr.s_addr) >> 24) != 127 && local.sin_addr.s_addr != 0) {
          char text[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
          out.emplace_back(text);
        }
      }
      ::close(s);
    }
  }
  // Stability keeps addresses of equal rank in the order the system listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return lanRank(a) < lanRank(b); });
  return out;
}

namespace {

// Blocking and waiting share this set, since sigwait() needs every signal it waits for to be
// blocked.
sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

// The line a crash prints; built before any crash, written by the handler
// with write() only. The handler then puts back what handled the signal
// before (the default, or a sanitizer's report) and lets it happen again.
char crashLines[NSIG][96];
// Both tables are indexed by signal number.
struct sigaction crashBefore[NSIG];

// Loops because write() may accept only part of the line, and gives up on an error so that the
// earlier handling still gets its turn.
void onCrash(int sig, siginfo_t* info, void*) {
  const char* line = crashLines[sig];
  size_t n = std::strlen(line);
  while (n > 0) {
    ssize_t w = ::write(2, line, n);
    if (w <= 0) break;
    line += w;
    n -= static_cast<size_t>(w);
  }
  ::sigaction(sig, &crashBefore[sig], nullptr);
  // A fault comes back by itself when the instruction runs again; a signal
  // sent by someone is sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

}  // namespace

// Threads inherit the mask from their creator, so call this before starting any; a thread with
// these signals unblocked could take one with its default action. Ignoring SIGPIPE turns a write
// to a closed pipe or socket into an EPIPE error.
void blockInterrupts() {
  sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int waitForInterrupt() {
  sigset_t set = interruptSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

std::string stopLine(int signal) {
  switch (signal) {
    case SIGINT: return "Stopped by Ctrl+C (SIGINT).";
    case SIGTERM: return "Stopped: the system asked the program to end (SIGTERM).";
    case SIGHUP: return "Stopped: its window or terminal was closed (SIGHUP).";
    case SIGQUIT: return "Stopped by Ctrl+\\ (SIGQUIT).";
    default: {
      // The name comes without its prefix, or null for an unknown number: SIGUSR1 gives "USR1" and
      // prints as "SIGUSR1".
      const char* name = sigabbrev_np(signal);
      return std::string("Stopped by signal ") + (name ? std::string("SIG") + name : std::to_string(signal)) + ".";
    }
  }
}

// Call once: a second call would save onCrash itself as the earlier handler, and a sent signal
// would then keep re-raising itself.
void reportCrashSignals() {
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    const char* name = sigabbrev_np(sig);
    std::snprintf(crashLines[sig], sizeof crashLines[sig],
                  "Fernhold crashed (SIG%s). Please start it again; nothing you saved is lost.\n", name ? name : "?");
    struct sigaction sa {};
    sa.sa_sigaction = onCrash;
    sigemptyset(&sa.sa_mask);
    // SA_NODEFER leaves the signal unblocked inside the handler, so raise() there takes effect at
    // once; SA_SIGINFO supplies the si_code it tests.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    ::sigaction(sig, &sa, &crashBefore[sig]);
  }
}

size_t raiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  // Recorded before the raise, so children get the original soft limit: with 1024 soft and 4096
  // hard, they get 1024 while this process asks for 4096.
  if (rl.rlim_cur != RLIM_INFINITY) setChildFileLimit(static_cast<size_t>(rl.rlim_cur));
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &want);
  }
  // Read again because setrlimit() may have been refused.
  return openFileLimit();
}

size_t openFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(rl.rlim_cur);
}

size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t n = 0;
  // Counts the cores this thread may run on, which can be fewer than the machine has. The fallback
  // may itself report 0, hence the minimum of 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::max<size_t>(n, 1);
}

void preferHugePages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  // Rounds inward to whole 2 MiB blocks, so memory outside the buffer is never advised. With p at
  // 0x300000 and 0x600000 bytes, the range is 0x400000 to 0x800000; a buffer holding no whole
  // block is skipped.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto from = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  // A refusal (no huge pages here) leaves the memory as it was: nothing to report.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace fh::platform
