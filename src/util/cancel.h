// Cancellation shared between a job and the threads and child programs it
// starts. A Cancel is a cheap handle: copies refer to the same state. A
// derived Cancel fires when its parent fires, or on its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace fh {

class Cancel {
 public:
  Cancel();

  // A new cancellation that fires with this one (and may fire alone).
  Cancel derive() const;

  // Fires (once; later calls keep the first reason) and runs the callbacks.
  void cancel(const std::string& why = "stopped") const;

  bool fired() const;
  // The reason given to the first cancel(); "" while not fired.
  std::string error() const;

  // Waits up to d; true when fired (at once or during the wait).
  bool sleepFor(std::chrono::milliseconds d) const;

  // Calls f once when this fires (at once when it already has). The
  // returned number removes it again with forget().
  uint64_t onFire(std::function<void()> f) const;
  void forget(uint64_t id) const;

 private:
  struct State;
  explicit Cancel(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Runs f when the cancellation fires while this guard lives.
class OnCancel {
 public:
  OnCancel(const Cancel& c, std::function<void()> f) : c_(c), id_(c.onFire(std::move(f))) {}
  ~OnCancel() { c_.forget(id_); }
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  Cancel c_;
  uint64_t id_;
};

}  // namespace fh
