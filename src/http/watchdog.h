// Deadlines for connections waiting on a client. A connection arms its
// deadline before a read that must finish in time and disarms it after; when
// a deadline passes, the socket is shut down, which ends the blocked read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace fh::http {

class Watchdog {
 public:
  static Watchdog& instance();

  void arm(uint64_t id, int fd, std::chrono::steady_clock::duration within);
  void disarm(uint64_t id);

 private:
  Watchdog() = default;
  void run();

  struct Entry {
    std::chrono::steady_clock::time_point deadline;
    int fd;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
  bool started_ = false;               // guarded by mu_
};

}  // namespace fh::http
