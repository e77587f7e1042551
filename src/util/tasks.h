// Background threads with an owner. A TaskGroup starts threads that share
// one cancellation; stopping the group fires it and joins every thread, so
// no thread outlives the object whose work it does. Threads whose task has
// ended are joined as they end, by a reaper thread of the group's own
// (started with the first task), so finished threads never pile up.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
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
    bool done = false;  // guarded by mu_: the task has ended
  };
  void reap();  // the reaper: joins items as they end, until stopping

  Cancel cancel_;
  std::mutex mu_;
  std::condition_variable endedCv_;  // an item is done, or the group is stopping
  std::list<Item> items_;            // guarded by mu_
  size_t ended_ = 0;                 // guarded by mu_: items done since the reaper last looked
  bool stopping_ = false;            // guarded by mu_
  std::thread reaper_;             // started with the first task; joined by stop()
};

}  // namespace fh
