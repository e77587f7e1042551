/*
 * Keeps a flag, a reason and a table of callbacks in a state shared by all copies of a handle, and
 * fires it once. A derived state hangs on its parent by a callback in the parent's table.
 * Callbacks run on the thread that fires, or on onFire's caller when the state has already fired,
 * in both cases with the state's mutex released.
 */
#include "util/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace fh {

struct Cancel::State {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;                                   // guarded by mu
  std::string why;                                      // guarded by mu
  uint64_t nextId = 1;                                  // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  // Set for a derived cancellation: unhooked from the parent on destruction.
  std::shared_ptr<State> parent;
  uint64_t parentHook = 0;

  void fire(const std::string& reason) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (fired) return;
      fired = true;
      why = reason;
      // Taken out under the lock but run after it, so that a callback may itself use this state,
      // as the one from derive does when it locks parent->mu.
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, f] : run) f();
  }

  ~State() {
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->callbacks.erase(parentHook);
    }
  }
};

Cancel::Cancel() : s_(std::make_shared<State>()) {}

Cancel Cancel::derive() const {
  auto child = std::make_shared<State>();
  // The child owns its parent, so a strong pointer in the parent's callback would form a cycle and
  // keep both alive until the parent fired.
  std::weak_ptr<State> weak = child;
  child->parent = s_;
  std::string reason;
  bool already = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->fired) {
      already = true;
      reason = s_->why;
    } else {
      child->parentHook = s_->nextId++;
      s_->callbacks[child->parentHook] = [weak, parent = s_.get()] {
        std::string why;
        {
          std::lock_guard lock(parent->mu);
          why = parent->why;
        }
        if (auto c = weak.lock()) c->fire(why);
      };
    }
  }
  // parentHook stays 0 here; ids start at 1, so the child's destructor erases nothing.
  if (already) child->fire(reason);
  return Cancel(child);
}

void Cancel::cancel(const std::string& why) const { s_->fire(why); }

bool Cancel::fired() const {
  std::lock_guard lock(s_->mu);
  return s_->fired;
}

std::string Cancel::error() const {
  std::lock_guard lock(s_->mu);
  return s_->why;
}

bool Cancel::sleepFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->fired; });
}

uint64_t Cancel::onFire(std::function<void()> f) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->fired) {
      uint64_t id = s_->nextId++;
      s_->callbacks[id] = std::move(f);
      return id;
    }
  }
  f();
  // No callback has the id 0, and forget ignores it.
  return 0;
}

void Cancel::forget(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace fh
