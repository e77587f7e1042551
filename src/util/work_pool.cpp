/*
 * Hands out piece indexes from a shared counter under mu_, with the lock released while a piece
 * runs. run() publishes the job, works on it alongside the helpers and waits until the last piece
 * ends.
 */
#include "util/work_pool.h"

#include <algorithm>

namespace fh {

WorkPool::WorkPool(size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency()) - 1;
  for (size_t i = 0; i < threads; i++) helpers_.emplace_back([this] { help(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
  }
  for (auto& t : helpers_) t.join();
}

WorkPool& WorkPool::shared() {
  static WorkPool pool;
  return pool;
}

// Takes pieces until none is left; called with mu_ held.
void WorkPool::work(std::unique_lock<std::mutex>& lock) {
  while (piece_ && next_ < count_) {
    const size_t i = next_++;
    const auto* piece = piece_;
    busy_++;
    lock.unlock();
    (*piece)(i);
    lock.lock();
    // The last thread to finish wakes run(), and only once no index is left to hand out.
    if (--busy_ == 0 && next_ >= count_) done_.notify_all();
  }
}

void WorkPool::help() {
  std::unique_lock lock(mu_);
  uint64_t seen = 0;
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && piece_ && next_ < count_); });
    if (stopping_) return;
    seen = generation_;
    work(lock);
  }
}

void WorkPool::run(size_t n, const std::function<void(size_t)>& piece) {
  if (n == 0) return;
  std::lock_guard one(runMu_);
  std::unique_lock lock(mu_);
  piece_ = &piece;
  next_ = 0;
  count_ = n;
  generation_++;
  wake_.notify_all();
  work(lock);
  // Waits for busy_ as well as next_: helpers may still be using piece, which the caller owns.
  done_.wait(lock, [&] { return next_ >= count_ && busy_ == 0; });
  piece_ = nullptr;
}

}  // namespace fh
