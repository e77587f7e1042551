// One set of worker threads for work that splits into independent pieces
// (matrix rows, attention heads): made once, sized to the processor, and
// joined when the pool goes. run() hands out the pieces and returns when
// all are done; the calling thread works on them too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fh {

class WorkPool {
 public:
  // threads helpers besides the caller (0: one fewer than the processors).
  explicit WorkPool(size_t threads = 0);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Calls piece(i) for every i below n, spread over the threads, and returns
  // when all calls have returned. One run at a time: callers are serialised.
  void run(size_t n, const std::function<void(size_t)>& piece);

  // The caller and the helpers.
  size_t width() const { return helpers_.size() + 1; }

  // The pool for the program's lifetime, sized to the processor.
  static WorkPool& shared();

 private:
  void help();
  void work(std::unique_lock<std::mutex>& lock);

  std::mutex runMu_;  // one run at a time
  std::mutex mu_;
  std::condition_variable wake_, done_;
  const std::function<void(size_t)>* piece_ = nullptr;  // guarded by mu_
  size_t next_ = 0, count_ = 0, busy_ = 0;               // guarded by mu_
  uint64_t generation_ = 0;                               // guarded by mu_
  bool stopping_ = false;                                 // guarded by mu_
  std::vector<std::thread> helpers_;
};

}  // namespace fh
