// Folders, the browser, network addresses and interrupt signals.
#pragma once

#include <string>
#include <vector>

namespace fh::platform {

// The folder of the running program file; "" when the system does not tell.
std::string programFolder();

// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config), or ""
// when there is none.
std::string userConfigDir();

// Where this machine's settings file lives: programFolder/"settings.json"
// when that file can be opened for appending (it is created empty, 0644)
// and its folder takes new files (saving goes through one), else
// userConfigDir/"hollowmere"/"settings.json", else the first path anyway.
std::string settingsPath(const std::string& programFolder);

// Opens address in the default browser (xdg-open, or termux-open-url on
// Android); silent when there is none.
void openBrowser(const std::string& address);

// This machine's IPv4 LAN addresses (interfaces up, not loopback, not
// link-local), home Wi-Fi ranges first (stable sort by lanRank).
std::vector<std::string> lanAddresses();

// 0 for 192.168.x.x, 1 for 10.x.x.x, 2 for 172.16-31.x.x, 3 for any other
// IP address, 9 for text that is not an IP address.
int lanRank(const std::string& address);

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread and in
// every thread it starts afterwards, and ignores SIGPIPE. Call first thing
// in main.
void blockInterrupts();

// Waits for one of the signals blocked by blockInterrupts and returns its number.
int waitForInterrupt();

// The console line that says a signal ended the program, e.g.
// "Stopped by Ctrl+C (SIGINT)."
std::string stopLine(int signal);

// Makes a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) print one line
// naming the signal on standard error before the program ends as it would
// have.
void reportCrashSignals();

// Raises this process's soft limit of open files to its hard limit and
// returns the limit now in force.
size_t raiseOpenFileLimit();

// The soft limit of open files.
size_t openFileLimit();

// The processors this process may run on (its affinity, which a container
// or taskset may narrow), at least 1.
size_t usableCores();

// Asks that the whole huge pages (2 MiB) within the bytes at p be backed by
// huge pages when first touched, where the system offers them: a table
// looked up at random then needs far fewer address translations. Only
// advice; memory already touched, or a system without them, stays as is.
void preferHugePages(void* p, size_t bytes);

}  // namespace fh::platform
