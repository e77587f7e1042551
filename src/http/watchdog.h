// Deadlines for connections waiting on a client. Each connection registers
// a slot once; arming and disarming are then a single atomic store, so the
// hot path takes no lock. A scanner thread looks at the slots a few times a
// second while any exist and shuts down the socket of a slot whose deadline
// has passed, which ends the blocked read or write. A deadline armed for a
// write also resets the connection when the socket is closed, so that what
// the client did not read is dropped instead of trickling out to it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

namespace fh::http {

class Watchdog {
 public:
  static Watchdog& instance();

  struct Slot {
    std::atomic<int64_t> deadline{0};  // steady-clock nanoseconds; 0 = not armed
    std::atomic<bool> reset{false};    // the armed deadline is a write's
    int fd = -1;
    std::list<Slot>::iterator self;  // where it is in the list, for removal
  };

  // Registers fd; the slot stays valid until unregister().
  Slot* add(int fd);
  // After this returns the socket is never touched by the watchdog again.
  void remove(Slot* slot);

  static void arm(Slot* slot, std::chrono::steady_clock::duration within, bool reset = false);
  static void disarm(Slot* slot) { slot->deadline.store(0, std::memory_order_relaxed); }

 private:
  Watchdog() = default;
  void run();

  static constexpr std::chrono::milliseconds kScanEvery{100};
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Slot> slots_;  // guarded by mu_
  bool started_ = false;   // guarded by mu_
};

}  // namespace fh::http
