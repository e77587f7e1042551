#include "util/tasks.h"

#include <system_error>

namespace fh {

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

bool TaskGroup::run(std::function<void(const Cancel&)> task) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return false;
  const uint64_t id = state_->next++;
  // The thread waits for its own entry (made below, under the lock it takes).
  auto body = [state = state_, id, c = cancel_, task = std::move(task)]() mutable {
    {
      auto work = std::move(task);
      work(c);
    }  // the task and what it holds are gone before the thread lets go
    std::lock_guard lock(state->mu);
    for (auto it = state->items.begin(); it != state->items.end(); ++it)
      if (it->id == id) {
        it->thread.detach();  // not being stopped: nobody will join it
        state->items.erase(it);
        return;
      }
    // Taken by stop(), which joins it.
  };
  try {
    state_->items.push_back(Item{std::thread(std::move(body)), id});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TaskGroup::stop() {
  std::list<Item> items;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    items.swap(state_->items);
  }
  cancel_.cancel("stopped");
  for (auto& item : items)
    if (item.thread.joinable()) item.thread.join();
}

}  // namespace fh
