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
  std::vector<Worker*> base;
  {
    std::lock_guard lock(mu_);
    base = addWorkers(baseWorkers_);
  }
  launch(base);
  watcher_ = std::thread([this] { watch(); });
}

Parking::~Parking() {
  // What is still parked is let go (outside the lock: its owners close
  // their sockets).
  std::unordered_map<int, std::function<void()>> parked;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    parked.swap(parked_);
  }
  parked.clear();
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
  {
    std::lock_guard lock(mu_);
    if (stopping_ || epoll_ < 0) return false;
    parked_[fd] = std::move(wake);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = fd;
  // A socket parked before is still registered (and disarmed); a new one,
  // or a number the system has given out again, is not.
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0 &&
      (errno != ENOENT || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0)) {
    const int err = errno;
    std::function<void()> dropped;  // let go outside the lock: it may close the socket
    {
      std::lock_guard lock(mu_);
      dropped = takeParked(fd);
    }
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

std::vector<Parking::Worker*> Parking::addWorkers(size_t n) {
  std::vector<Worker*> added;
  for (size_t i = 0; i < n; i++) {
    live_++;
    workers_.emplace_back();
    added.push_back(&workers_.back());
  }
  return added;
}

void Parking::launch(const std::vector<Worker*>& added) {
  // Only the watcher (or the constructor, before it) touches a worker's
  // thread object until ~Parking, which joins the watcher first.
  for (Worker* w : added) {
    try {
      w->thread = std::thread([this, w] { work(w); });
    } catch (const std::system_error& e) {
      std::lock_guard lock(mu_);
      live_--;
      w->ended = true;
      std::cerr << "http: no thread for another worker: " << e.what() << std::endl;
    }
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
    // Every worker busy while the watcher naps: it looks in from now on.
    if (waiting_ == 0 && napping_) {
      napping_ = false;
      busy_.notify_one();
    }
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
    // A look every few milliseconds while anything is being served; a nap
    // otherwise, which the first worker to leave none waiting ends (so the
    // workers wake the watcher only when it naps, not at every request).
    if (running_ > 0) {
      busy_.wait_for(lock, kStuck, [&] { return stopping_; });
    } else {
      napping_ = true;
      busy_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || !napping_; });
      napping_ = false;
    }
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
      for (Worker& w : ended)
        if (w.thread.joinable()) w.thread.join();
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
    const std::vector<Worker*> added = addWorkers(want);
    // Made outside the lock, so that parking (the accept loop) never waits
    // for a few hundred threads to start.
    lock.unlock();
    launch(added);
    lock.lock();
  }
}

}  // namespace fh::http
