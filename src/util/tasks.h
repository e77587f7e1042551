// Background threads with an owner. A TaskGroup starts threads that share
// one cancellation; stopping the group fires it and joins every thread
// still running, so no thread outlives the object whose work it does. A
// thread whose task has ended lets go of itself (it touches nothing of the
// group's owner afterwards), so finished threads never pile up.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "util/cancel.h"

namespace fh {

class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup() { stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task on a thread of its own; false (and not run) once the group
  // is stopping, or when no thread can be made.
  bool run(std::function<void(const Cancel&)> task);

  // Fires the cancellation and joins every thread still running. Never
  // call it from one of the group's own tasks.
  void stop();

  const Cancel& cancel() const { return cancel_; }

 private:
  struct Item {
    std::thread thread;
    uint64_t id = 0;
  };
  // Shared with the threads, which may finish after the group is gone.
  struct State {
    std::mutex mu;
    std::list<Item> items;  // guarded by mu: threads not yet joined or let go
    bool stopping = false;  // guarded by mu
    uint64_t next = 0;      // guarded by mu
  };

  Cancel cancel_;
  std::shared_ptr<State> state_;
};

}  // namespace fh
