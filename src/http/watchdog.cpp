/*
 * Runs one detached thread that walks the slot list under mu_. It starts with the first add() and
 * sleeps while the list is empty.
 */
#include "http/watchdog.h"

#include <sys/socket.h>

#include <iterator>
#include <thread>

namespace fh::http {

namespace {
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Watchdog& Watchdog::instance() {
  static Watchdog* dog = new Watchdog();  // lives for the whole process
  return *dog;
}

Watchdog::Slot* Watchdog::add(int fd) {
  std::lock_guard lock(mu_);
  Slot& s = slots_.emplace_back();
  s.fd = fd;
  s.self = std::prev(slots_.end());
  if (!started_) {
    started_ = true;
    std::thread([this] { run(); }).detach();
  }
  cv_.notify_one();
  return &s;
}

void Watchdog::remove(Slot* slot) {
  std::lock_guard lock(mu_);
  // Taking mu_ waits out a scan in progress, so fd may be closed once this returns.
  slots_.erase(slot->self);
}

void Watchdog::arm(Slot* slot, std::chrono::steady_clock::duration within, bool reset) {
  slot->reset.store(reset, std::memory_order_relaxed);
  slot->deadline.store(nowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(within).count(),
                       std::memory_order_relaxed);
}

void Watchdog::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (slots_.empty()) {
      cv_.wait(lock, [this] { return !slots_.empty(); });
    }
    int64_t now = nowNanos();
    for (Slot& s : slots_) {
      int64_t d = s.deadline.load(std::memory_order_relaxed);
      if (d != 0 && d <= now) {
        // Cleared so that the next scan does not shut the same socket down again.
        s.deadline.store(0, std::memory_order_relaxed);
        if (s.reset.load(std::memory_order_relaxed)) {
          linger hard{1, 0};
          ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::shutdown(s.fd, SHUT_RDWR);
      }
    }
    // The wait releases mu_, letting add() and remove() in between scans; a deadline may be
    // noticed about 100 ms late.
    cv_.wait_for(lock, kScanEvery);
  }
}

}  // namespace fh::http
