#include "http/watchdog.h"

#include <sys/socket.h>

#include <thread>

namespace fh::http {

Watchdog& Watchdog::instance() {
  static Watchdog* dog = new Watchdog();  // lives for the whole process
  return *dog;
}

void Watchdog::arm(uint64_t id, int fd, std::chrono::steady_clock::duration within) {
  std::lock_guard lock(mu_);
  entries_[id] = Entry{std::chrono::steady_clock::now() + within, fd};
  if (!started_) {
    started_ = true;
    std::thread([this] { run(); }).detach();
  }
  cv_.notify_one();
}

void Watchdog::disarm(uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

void Watchdog::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::hours(1);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.deadline <= now) {
        ::shutdown(it->second.fd, SHUT_RDWR);
        it = entries_.erase(it);
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
    cv_.wait_until(lock, next);
  }
}

}  // namespace fh::http
