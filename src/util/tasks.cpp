#include "util/tasks.h"

#include <system_error>

namespace fh {

bool TaskGroup::run(std::function<void(const Cancel&)> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  try {
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
    // The item is in the list before its thread can end: the thread takes
    // mu_, held here, to say so.
    Item& item = items_.emplace_back();
    try {
      item.thread = std::thread([this, &item, c = cancel_, task = std::move(task)]() mutable {
        {
          auto work = std::move(task);
          work(c);
        }  // the task and what it holds are gone before the item is marked
        std::lock_guard done(mu_);
        item.done = true;
        ended_++;
        endedCv_.notify_all();
      });
    } catch (const std::system_error&) {
      items_.pop_back();
      return false;
    }
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TaskGroup::reap() {
  std::unique_lock lock(mu_);
  for (;;) {
    endedCv_.wait(lock, [this] { return stopping_ || ended_ > 0; });
    if (stopping_) return;  // stop() joins the rest
    ended_ = 0;
    std::list<Item> finished;
    for (auto it = items_.begin(); it != items_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), items_, it);
      it = next;
    }
    lock.unlock();
    for (auto& item : finished) item.thread.join();
    lock.lock();
  }
}

void TaskGroup::stop() {
  std::list<Item> items;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    endedCv_.notify_all();
  }
  cancel_.cancel("stopped");
  if (reaper_.joinable()) reaper_.join();
  {
    std::lock_guard lock(mu_);
    items.swap(items_);
  }
  for (auto& item : items)
    if (item.thread.joinable()) item.thread.join();
}

}  // namespace fh
