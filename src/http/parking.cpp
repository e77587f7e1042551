#include "http/parking.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

namespace fh::http {

namespace {

// How long work may wait with no worker finishing anything before another
// worker is started, and how long an extra worker waits for work.
constexpr auto kStuck = std::chrono::milliseconds(10);
constexpr auto kExtraIdle = std::chrono::seconds(30);

}  // namespace

Parking::Parking(size_t maxWorkers)
    : maxWorkers_(std::max<size_t>(1, maxWorkers)),
      baseWorkers_(std::min<size_t>(std::max<size_t>(1, maxWorkers),
                                    std::max<size_t>(2, std::thread::hardware_concurrency()))) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ >= 0 && wakeFd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev);
    poller_ = std::thread([this] { poll(); });
  }
}

Parking::~Parking() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // What is still parked is let go: its owners close their sockets.
    parked_.clear();
  }
  ready_.notify_all();
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (poller_.joinable()) poller_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (Worker& w : workers)
    if (w.thread.joinable()) w.thread.join();
  if (epoll_ >= 0) ::close(epoll_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool Parking::park(int fd, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (stopping_ || epoll_ < 0 || !poller_.joinable()) return false;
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

void Parking::post(std::function<void()> job) {
  bool nudge = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    if (idle_ > 0) {
      ready_.notify_one();
    } else if (live_ < baseWorkers_) {
      startWorker();
    } else {
      nudge = true;  // the poller decides whether the workers there are stuck
    }
  }
  if (nudge && wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
}

void Parking::drainAndStop() {
  {
    std::unique_lock lock(mu_);
    quiet_.wait(lock, [&] { return parked_.empty() && queue_.empty() && running_ == 0; });
  }
  // ~Parking ends the threads; nothing is left for them.
  std::lock_guard lock(mu_);
  stopping_ = true;
  ready_.notify_all();
}

void Parking::startWorker() {
  // A new worker counts as idle from now: the work it will take is not
  // handed to yet another one.
  idle_++;
  live_++;
  workers_.emplace_back();
  Worker* w = &workers_.back();
  try {
    w->thread = std::thread([this, w] { work(w); });
  } catch (const std::system_error& e) {
    workers_.pop_back();
    idle_--;
    live_--;
    std::cerr << "http: no thread for another worker: " << e.what() << std::endl;
  }
}

void Parking::poll() {
  std::vector<epoll_event> events(256);
  for (;;) {
    int timeout;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      timeout = queue_.empty() ? 1000 : static_cast<int>(kStuck.count());
    }
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      std::cerr << "http: waiting on idle connections failed: " << std::strerror(errno) << std::endl;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::list<Worker> ended;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      for (int i = 0; i < n; i++) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == wakeFd_) {
          uint64_t count;
          (void)!::read(wakeFd_, &count, sizeof count);
          continue;
        }
        auto it = parked_.find(fd);
        if (it == parked_.end()) continue;
        queue_.push_back(std::move(it->second));
        parked_.erase(it);
        ready_.notify_one();
      }
      // More hands when the work waits: up to the core count at once, and
      // beyond it when the workers there have stopped getting through (their
      // requests block), a worker for everything waiting.
      if (queue_.size() > idle_) {
        size_t want = live_ < baseWorkers_ ? baseWorkers_ - live_ : 0;
        if (Clock::now() - progress_ > kStuck) want = std::max(want, queue_.size() - idle_);
        want = std::min(want, maxWorkers_ - std::min(maxWorkers_, live_));
        for (size_t i = 0; i < want; i++) startWorker();
      }
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->ended) ended.splice(ended.end(), workers_, it);
        it = next;
      }
    }
    for (Worker& w : ended) w.thread.join();
  }
}

void Parking::work(Worker* self) {
  std::unique_lock lock(mu_);
  // Counted in idle_ whenever not running a job (from startWorker on).
  for (;;) {
    const bool got = ready_.wait_for(lock, kExtraIdle, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      // An extra worker with nothing to do for a while ends.
      if (stopping_ || (!got && live_ > baseWorkers_)) break;
      continue;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    idle_--;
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
    lock.lock();
    running_--;
    idle_++;
    progress_ = Clock::now();
    if (parked_.empty() && queue_.empty() && running_ == 0) quiet_.notify_all();
  }
  idle_--;
  live_--;
  self->ended = true;
}

}  // namespace fh::http
