// Background threads with an owner. A TaskGroup starts threads that share
// one cancellation; stopping the group fires it and joins every thread, so
// no thread outlives the object whose work it does. Threads that have
// finished are joined as new ones start.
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
  TaskGroup() = default;
  ~TaskGroup() { stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task on a thread of its own; false (and not run) once the group
  // is stopping, or when no thread can be made.
  bool run(std::function<void(const Cancel&)> task);

  // Fires the cancellation and joins every thread. Never call it from one
  // of the group's own tasks.
  void stop();

  const Cancel& cancel() const { return cancel_; }

 private:
  struct Item {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapFinished();  // requires mu_

  Cancel cancel_;
  std::mutex mu_;
  std::list<Item> items_;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace fh
