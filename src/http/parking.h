// Connections waiting for their next request, held without a thread each.
// One thread waits on all of them at once (epoll) and hands each one that
// turns readable (or is closed) to a worker, which serves it with blocking
// reads and writes as before and parks it again when it waits once more.
//
// Workers are as many as the processor has cores while they keep up. When
// work is waiting and no worker has finished anything for a moment (their
// requests block: an answer streaming from the model, a child program, a
// slow client), one more is started, up to a cap; the extra ones end after
// a while with nothing to do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace fh::http {

class Parking {
 public:
  // maxWorkers: the most threads serving at once (at least the core count).
  explicit Parking(size_t maxWorkers);
  ~Parking();
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;

  // wake runs on a worker once fd is readable, closed or failed. False when
  // the socket cannot be watched (wake is not kept; the caller closes it).
  // A socket is parked once at a time; wake may park it again.
  bool park(int fd, std::function<void()> wake);

  // Runs job on a worker.
  void post(std::function<void()> job);

  // Waits until nothing is parked, waiting or running (the caller has shut
  // every socket down, so each parked one wakes), then ends the threads.
  void drainAndStop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Worker {
    std::thread thread;
    bool ended = false;  // guarded by mu_: the thread has returned
  };

  void poll();
  void work(Worker* self);
  void startWorker();  // requires mu_
  void joinEnded();    // requires mu_ not held by the caller's thread's worker

  const size_t maxWorkers_, baseWorkers_;
  int epoll_ = -1, wakeFd_ = -1;

  std::mutex mu_;
  std::condition_variable ready_, quiet_;
  std::unordered_map<int, std::function<void()>> parked_;  // guarded by mu_: by socket
  std::deque<std::function<void()>> queue_;                 // guarded by mu_
  std::list<Worker> workers_;                               // guarded by mu_
  size_t idle_ = 0, running_ = 0;                           // guarded by mu_: workers without and with a job
  size_t live_ = 0;                                         // guarded by mu_: workers not ended
  Clock::time_point progress_;                              // guarded by mu_: a job last ended
  bool stopping_ = false;                                   // guarded by mu_
  std::thread poller_;
};

}  // namespace fh::http
