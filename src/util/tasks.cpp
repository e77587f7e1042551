#include "util/tasks.h"

#include <atomic>
#include <system_error>

namespace fh {

bool TaskGroup::run(std::function<void(const Cancel&)> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  reapFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    items_.push_back(Item{std::thread([task = std::move(task), done, c = cancel_] {
                            task(c);
                            done->store(true);
                          }),
                          done});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TaskGroup::reapFinished() {
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::stop() {
  std::list<Item> items;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    items.swap(items_);
  }
  cancel_.cancel("stopped");
  for (auto& item : items)
    if (item.thread.joinable()) item.thread.join();
}

}  // namespace fh
