// Connections waiting for their next request, held without a thread each.
// The workers themselves wait on all of them at once (epoll, one ready
// connection at a time), so a request that comes in is served by the thread
// that saw it, with blocking reads and writes as before, and the connection
// is parked again when it waits once more.
//
// Workers are as many as the processor has cores while they keep up. A
// watcher looks in when every worker is busy: if none has finished anything
// for a moment (their requests block: an answer streaming from the model, a
// child program, a slow client), it takes the connections that are ready
// and starts a worker for each, up to a cap; the extra ones end after a
// while with nothing to do.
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
#include <vector>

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

  // Waits until nothing is parked, waiting or running (the caller has shut
  // every socket down, so each parked one wakes), then ends the threads.
  void drainAndStop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Worker {
    std::thread thread;
    bool ended = false;  // guarded by mu_: the thread has returned
  };

  void watch();
  void work(Worker* self);
  std::vector<Worker*> addWorkers(size_t n);  // requires mu_; the threads are not started yet
  void launch(const std::vector<Worker*>& added);  // without mu_: starts their threads
  std::function<void()> takeParked(int fd);  // requires mu_

  const size_t maxWorkers_, baseWorkers_;
  int epoll_ = -1;

  std::mutex mu_;
  std::condition_variable busy_, quiet_;
  std::unordered_map<int, std::function<void()>> parked_;  // guarded by mu_: by socket
  std::deque<std::function<void()>> queue_;                 // guarded by mu_: taken by the watcher
  std::list<Worker> workers_;                               // guarded by mu_
  size_t live_ = 0;      // guarded by mu_: workers not ended
  size_t waiting_ = 0;   // guarded by mu_: workers waiting on the sockets
  size_t running_ = 0;   // guarded by mu_: workers serving
  Clock::time_point progress_;  // guarded by mu_: a worker last finished serving
  bool napping_ = false;        // guarded by mu_: the watcher sleeps until some worker is busy
  bool stopping_ = false;       // guarded by mu_
  std::thread watcher_;
};

}  // namespace fh::http
