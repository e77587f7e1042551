#include "http/parking.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

namespace fh::http {

namespace {

// How long no worker may finish anything, all of them busy, before the
// ready connections are handed to new workers; how long an extra worker
// waits for work; how long a worker waits on the sockets before looking at
// the stop flag and the queue.
constexpr auto kStuck = std::chrono::milliseconds(10);
constexpr auto kExtraIdle = std::chrono::seconds(30);
constexpr int kWaitMs = 200;

}  // namespace

Parking::Parking(size_t maxWorkers)
    : maxWorkers_(std::max<size_t>(1, maxWorkers)),
      baseWorkers_(std::min<size_t>(std::max<size_t>(1, maxWorkers),
                                    std::max<size_t>(2, std::thread::hardware_concurrency()))) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    std::cerr << "http: no epoll: " << std::strerror(errno) << std::endl;
    return;
  }
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < baseWorkers_; i++) startWorker();
  watcher_ = std::thread([this] { watch(); });
}

Parking::~Parking() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // What is still parked is let go: its owners close their sockets.
    parked_.clear();
  }
  busy_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (Worker& w : workers)
    if (w.thread.joinable()) w.thread.join();
  // Whatever the workers left in the queue goes without running.
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(queue_);
  }
  left.clear();
  if (epoll_ >= 0) ::close(epoll_);
}

bool Parking::park(int fd, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (stopping_ || epoll_ < 0) return false;
  parked_[fd] = std::move(wake);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = fd;
  // A socket parked before is still registered (and disarmed); a new one,
  // or a number the system has given out again, is not.
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0 &&
      (errno != ENOENT || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0)) {
    const int err = errno;
    parked_.erase(fd);
    std::cerr << "http: a connection could not be put aside to wait: " << std::strerror(err) << std::endl;
    return false;
  }
  return true;
}

void Parking::drainAndStop() {
  std::unique_lock lock(mu_);
  quiet_.wait(lock, [&] { return parked_.empty() && queue_.empty() && running_ == 0; });
  // ~Parking ends the threads; nothing is left for them.
  stopping_ = true;
  busy_.notify_all();
}

std::function<void()> Parking::takeParked(int fd) {
  auto it = parked_.find(fd);
  if (it == parked_.end()) return nullptr;
  std::function<void()> wake = std::move(it->second);
  parked_.erase(it);
  return wake;
}

void Parking::startWorker() {
  live_++;
  workers_.emplace_back();
  Worker* w = &workers_.back();
  try {
    w->thread = std::thread([this, w] { work(w); });
  } catch (const std::system_error& e) {
    workers_.pop_back();
    live_--;
    std::cerr << "http: no thread for another worker: " << e.what() << std::endl;
  }
}

void Parking::work(Worker* self) {
  auto lastJob = Clock::now();
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) break;
    std::function<void()> job;
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
    } else {
      // An extra worker with nothing to do for a while ends.
      if (live_ > baseWorkers_ && Clock::now() - lastJob > kExtraIdle) break;
      waiting_++;
      lock.unlock();
      epoll_event ev{};
      const int n = ::epoll_wait(epoll_, &ev, 1, kWaitMs);
      const int err = errno;
      lock.lock();
      waiting_--;
      if (n < 0 && err != EINTR) {
        std::cerr << "http: waiting on idle connections failed: " << std::strerror(err) << std::endl;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.lock();
      }
      if (n == 1) job = takeParked(ev.data.fd);
      if (!job) continue;
    }
    running_++;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::cerr << "http: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "http: a connection's work failed" << std::endl;
    }
    job = nullptr;  // what it holds is let go outside the lock
    lastJob = Clock::now();
    lock.lock();
    running_--;
    progress_ = lastJob;
    if (parked_.empty() && queue_.empty() && running_ == 0) quiet_.notify_all();
  }
  live_--;
  self->ended = true;
}

void Parking::watch() {
  std::vector<epoll_event> events(256);
  std::unique_lock lock(mu_);
  for (;;) {
    // A look every few milliseconds while anything is being served (the
    // workers never wake the watcher: that would cost a switch a request),
    // once a second otherwise.
    busy_.wait_for(lock, running_ > 0 ? std::chrono::milliseconds(kStuck) : std::chrono::milliseconds(1000),
                   [&] { return stopping_; });
    if (stopping_) return;
    // Extra workers that have ended are joined.
    std::list<Worker> ended;
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), workers_, it);
      it = next;
    }
    if (!ended.empty()) {
      lock.unlock();
      for (Worker& w : ended) w.thread.join();
      lock.lock();
      continue;
    }
    if (waiting_ > 0 || running_ == 0 || Clock::now() - progress_ < kStuck) continue;
    // Every worker has been busy with no end for a while: whatever is
    // ready gets a worker of its own.
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < n; i++)
      if (auto wake = takeParked(events[static_cast<size_t>(i)].data.fd)) queue_.push_back(std::move(wake));
    const size_t want = std::min(queue_.size(), maxWorkers_ - std::min(maxWorkers_, live_));
    for (size_t i = 0; i < want; i++) startWorker();
  }
}

}  // namespace fh::http
