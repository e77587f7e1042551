#include "http/plain.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/empty_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/system.h"

namespace fh::http {

namespace {

// The number of loops: the processors this process may run on.
size_t loopCount() { return std::min<size_t>(platform::usableCores(), 64); }

// How long a worker with nothing to do waits before it ends.
constexpr auto kWorkerIdle = std::chrono::seconds(30);

// Threads for requests that may block, made as they are needed (a job never
// waits while fewer than the cap are busy) and ended after a while idle.
class Workers {
 public:
  explicit Workers(size_t max) : max_(std::max<size_t>(1, max)) {}
  ~Workers() { stop(); }

  // Runs job on a worker; false (job dropped) once stopping.
  bool run(std::function<void()> job) {
    std::list<Item> ended;
    Item* grown = nullptr;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      queue_.push_back(std::move(job));
      reap(ended);
      if (idle_ < queue_.size() && live_ < max_) {
        live_++;
        starting_++;
        grown = &items_.emplace_back();
      }
    }
    for (Item& i : ended) i.thread.join();
    if (grown) start(grown);
    cv_.notify_one();
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    std::list<Item> all;
    {
      std::unique_lock lock(mu_);
      started_.wait(lock, [&] { return starting_ == 0; });
      all.swap(items_);
    }
    for (Item& i : all)
      if (i.thread.joinable()) i.thread.join();
    // Jobs not begun go without running (their connections close).
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(mu_);
      left.swap(queue_);
    }
  }

 private:
  struct Item {
    std::thread thread;
    bool ended = false;  // guarded by mu_
  };

  // Moves the items whose threads have returned into ended. Requires mu_.
  void reap(std::list<Item>& ended) {
    for (auto it = items_.begin(); it != items_.end();) {
      auto next = std::next(it);
      if (it->ended && it->thread.joinable()) ended.splice(ended.end(), items_, it);
      it = next;
    }
  }

  // Starts the thread of an item run() added (stop() joins it: it takes the
  // items only after stopping_ is set, which run() checks first).
  void start(Item* item) {
    try {
      std::thread t([this, item] { work(item); });
      std::lock_guard lock(mu_);
      item->thread = std::move(t);
    } catch (const std::system_error& e) {
      std::lock_guard lock(mu_);
      live_--;
      item->ended = true;
      std::cerr << "http: no thread for another worker: " << e.what() << std::endl;
    }
    std::lock_guard lock(mu_);
    if (--starting_ == 0) started_.notify_all();
  }

  void work(Item* self) {
    std::unique_lock lock(mu_);
    for (;;) {
      idle_++;
      const bool woke = cv_.wait_for(lock, kWorkerIdle, [&] { return stopping_ || !queue_.empty(); });
      idle_--;
      if (stopping_ || !woke) break;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it holds is let go outside the lock
      lock.lock();
    }
    live_--;
    self->ended = true;
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_, started_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::list<Item> items_;                    // guarded by mu_
  size_t live_ = 0;                          // guarded by mu_: threads not ended
  size_t idle_ = 0;                          // guarded by mu_: threads waiting for a job
  size_t starting_ = 0;                      // guarded by mu_: items whose thread is being made
  bool stopping_ = false;                    // guarded by mu_
};

// A piece of a reply waiting to go out: bytes, or (when fd is set) a
// stretch of an open file, sent from it by sendfile.
struct Piece {
  std::string bytes;
  size_t at = 0;       // bytes already sent
  int fd = -1;         // the file, when this piece is one
  bool owned = false;  // fd is this piece's to close
  uint64_t offset = 0, left = 0;
};

enum class Sent { kAll, kBlocked, kFailed };

// The most sent from a file in one call.
constexpr size_t kSendfilePiece = 1 << 20;

// Sends the queued pieces until the socket (non-blocking) takes no more;
// bytes followed by more pieces are marked so, so that a header and the
// start of its body leave together.
Sent sendOut(int sock, std::vector<Piece>& out) {
  while (!out.empty()) {
    Piece& p = out.front();
    if (p.at < p.bytes.size()) {
      const int more = out.size() > 1 ? MSG_MORE : 0;
      const ssize_t n = ::send(sock, p.bytes.data() + p.at, p.bytes.size() - p.at, MSG_DONTWAIT | MSG_NOSIGNAL | more);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::kBlocked : Sent::kFailed;
      }
      p.at += static_cast<size_t>(n);
      continue;
    }
    if (p.fd >= 0 && p.left > 0) {
      off_t off = static_cast<off_t>(p.offset);
      const ssize_t n = ::sendfile(sock, p.fd, &off, static_cast<size_t>(std::min<uint64_t>(p.left, kSendfilePiece)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::kBlocked : Sent::kFailed;
      }
      if (n == 0) return Sent::kFailed;  // the file is shorter than announced: the reply cannot be finished
      p.offset += static_cast<uint64_t>(n);
      p.left -= static_cast<uint64_t>(n);
      continue;
    }
    if (p.owned) ::close(p.fd);
    out.erase(out.begin());
  }
  return Sent::kAll;
}

// Where a reply served on a loop is gathered: the reply writer writes to it
// as to a socket. Bytes wait until the handler is done (or a file follows);
// a file goes out at once by sendfile behind what was gathered, and what
// the socket does not take yet is queued (its descriptor kept) and sent as
// the client reads.
class Gather {
 public:
  Gather(int sock, std::vector<Piece>& out) : sock_(sock), out_(out) {}

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (out_.empty() || out_.back().fd >= 0) out_.emplace_back();
    std::string& to = out_.back().bytes;
    to.reserve(to.size() + asio::buffer_size(buffers));
    size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      to.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }

  // Sends or queues length bytes of fd from offset; false when the client
  // or the file failed. The handler's descriptor is used while it lasts; a
  // stretch the socket does not take yet keeps a descriptor of its own.
  bool deferFile(int fd, uint64_t offset, uint64_t length) {
    Piece p;
    p.fd = fd;
    p.offset = offset;
    p.left = length;
    out_.push_back(std::move(p));
    if (!blocked_) {
      const Sent sent = sendOut(sock_, out_);
      if (sent == Sent::kFailed) return false;
      if (sent == Sent::kAll) return true;
      blocked_ = true;
    }
    Piece& kept = out_.back();  // what is left of this file
    kept.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    kept.owned = kept.fd >= 0;
    return kept.owned;
  }

 private:
  const int sock_;
  std::vector<Piece>& out_;
  bool blocked_ = false;  // the socket took not all: everything after queues
};

}  // namespace

struct Loop;

struct PlainServer::State {
  std::shared_ptr<Listener::Impl> impl;
  std::shared_ptr<const ServeOptions> opts;
  Handler& handler;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next{0};
  Workers workers;

  std::mutex mu;
  std::condition_variable quiet;
  size_t open = 0;        // guarded by mu: connections not yet closed
  bool stopping = false;  // guarded by mu

  State(std::shared_ptr<Listener::Impl> i, std::shared_ptr<const ServeOptions> o, Handler& h, size_t maxWorkers)
      : impl(std::move(i)), opts(std::move(o)), handler(h), workers(maxWorkers) {}

  void closed() {
    std::lock_guard lock(mu);
    if (--open == 0) quiet.notify_all();
  }
};

namespace {

// One plain connection. Its loop holds it while it waits or is answered on
// the loop; a worker holds it while it serves a request that may block.
// Whoever lets go of it last takes it off the listener's books and closes it.
struct PlainConn {
  PlainConn(PlainServer::State& st, tcp::socket s) : state(st), sock(std::move(s)), fd(sock.native_handle()) {}
  ~PlainConn() {
    for (Piece& p : out)
      if (p.owned) ::close(p.fd);
    endConnection(*state.impl, *conn, fd, sock, dog);
    state.closed();
  }

  PlainServer::State& state;
  tcp::socket sock;
  const int fd;
  size_t loop = 0;  // the loop it belongs to
  std::string remote;
  std::shared_ptr<Connection> conn;
  Watchdog::Slot* dog = nullptr;
  beast::flat_buffer buf{kReadBuffer};
  bool first = true;         // no request has begun yet
  std::vector<Piece> out;    // a reply answered on the loop, not yet sent (a few pieces; empty costs nothing)
  bool closeAfter = false;   // the connection ends once out is sent
  bool writing = false;      // the loop waits for room to write, not for requests
  bool headerClock = false;  // the header time runs for a request begun but not whole
};

}  // namespace

struct Loop {
  int epoll = -1;
  int wake = -1;  // an eventfd: connections in incoming, or stopping
  std::thread thread;
  std::mutex mu;
  std::vector<std::shared_ptr<PlainConn>> incoming;  // guarded by mu
  // The loop thread's own: its connections, by socket, and the buffer a
  // connection with nothing waiting reads into (what a read leaves unused,
  // the start of a request, moves to the connection's own buffer).
  std::unordered_map<int, std::shared_ptr<PlainConn>> conns;
  beast::flat_buffer scratch{kReadBuffer};
};

namespace {

enum class Next { kKeep, kClose, kHandOff };
using State = PlainServer::State;

// Sends what is queued until the socket takes no more.
Sent sendQueued(PlainConn& c) { return sendOut(c.fd, c.out); }

void watch(Loop& l, PlainConn& c, bool forWriting) {
  if (c.writing == forWriting) return;
  c.writing = forWriting;
  epoll_event ev{};
  ev.events = (forWriting ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
  ev.data.fd = c.fd;
  ::epoll_ctl(l.epoll, EPOLL_CTL_MOD, c.fd, &ev);
}

// The connection waits for its next request: within the header time for a
// new connection, the idle time between requests.
void awaitRequest(PlainConn& c) {
  if (!c.first) c.conn->phase.store(static_cast<int>(ConnPhase::kIdle));
  c.buf.shrink_to_fit();  // a waiting connection holds no buffer
  c.out.shrink_to_fit();
  c.headerClock = false;
  Watchdog::arm(c.dog, c.first ? c.state.opts->headerTimeout : c.state.opts->idleTimeout);
}

// Answers on the loop every whole request in the buffer (the connection's
// own, or the loop's scratch) that its route serves inline; anything else
// is handed to a worker, with the bytes untouched, for the blocking path to
// read (and refuse, where it must).
Next serveBuffered(Loop& l, PlainConn& c, beast::flat_buffer& in) {
  const ServeOptions& opts = *c.state.opts;
  while (in.size() > 0) {
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    boost::system::error_code ec;
    const size_t used = parser.put(in.data(), ec);
    c.first = false;
    if (ec == bhttp::error::need_more) {
      if (in.size() >= kReadBuffer) return Next::kHandOff;  // over the header limit: refused there
      // The whole header must come within the header time of its first bytes.
      if (!c.headerClock) Watchdog::arm(c.dog, opts.headerTimeout);
      c.headerClock = true;
      return Next::kKeep;
    }
    Watchdog::disarm(c.dog);
    c.headerClock = false;
    if (ec || !parser.is_header_done()) return Next::kHandOff;
    const auto& msg = parser.get();
    const bool bodyless = !parser.chunked() && (!parser.content_length() || *parser.content_length() == 0);
    const bool reads = msg.method() == bhttp::verb::get || msg.method() == bhttp::verb::head;
    if (!bodyless || !reads || msg.count(bhttp::field::expect) != 0) return Next::kHandOff;
    Request req;
    req.remoteAddr = c.remote;
    if (takeHead(msg.base(), opts, req) || !c.state.handler.servesInline(req)) return Next::kHandOff;
    in.consume(used);

    Gather gather(c.fd, c.out);
    ConnWriter<Gather> w(gather, c.fd, req, true, Pace{c.dog, opts.stallTimeout});
    if (!msg.keep_alive()) w.mustClose();
    serveGuarded(c.state.handler, w, req);
    c.closeAfter = !w.finish();
    switch (sendQueued(c)) {
      case Sent::kFailed:
        return Next::kClose;
      case Sent::kBlocked:
        // The rest goes out as the client reads; one that stops reading is cut off.
        watch(l, c, true);
        Watchdog::arm(c.dog, opts.stallTimeout, true);
        return Next::kKeep;
      case Sent::kAll:
        if (c.closeAfter) return Next::kClose;
        break;  // on to the next request, if the client sent one already
    }
  }
  awaitRequest(c);
  return Next::kKeep;
}

Next readable(Loop& l, PlainConn& c) {
  if (!markBusy(c.conn.get())) return Next::kClose;  // closed to make room
  if (c.buf.size() >= kReadBuffer) return Next::kHandOff;
  // A connection with no bytes waiting reads into the loop's buffer, so that
  // one between requests holds none of its own.
  beast::flat_buffer& in = c.buf.size() == 0 ? l.scratch : c.buf;
  if (&in == &l.scratch) l.scratch.clear();  // nothing of another connection's, even after a failure
  const auto space = in.prepare(std::min<size_t>(16 * 1024, kReadBuffer - in.size()));
  ssize_t n;
  do {
    n = ::recv(c.fd, space.data(), space.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (c.buf.size() == 0 && !c.first) c.conn->phase.store(static_cast<int>(ConnPhase::kIdle));
    return Next::kKeep;  // nothing after all; its deadline runs on
  }
  if (n <= 0) return Next::kClose;
  in.commit(static_cast<size_t>(n));
  const Next next = serveBuffered(l, c, in);
  if (&in == &l.scratch) {
    // What is left (a request begun, or one for a worker) is the connection's.
    if (next != Next::kClose && l.scratch.size() > 0) {
      const size_t left = l.scratch.size();
      c.buf.commit(asio::buffer_copy(c.buf.prepare(left), l.scratch.data()));
    }
    l.scratch.clear();
  }
  return next;
}

Next writable(Loop& l, PlainConn& c) {
  Watchdog::disarm(c.dog);
  switch (sendQueued(c)) {
    case Sent::kFailed:
      return Next::kClose;
    case Sent::kBlocked:
      Watchdog::arm(c.dog, c.state.opts->stallTimeout, true);
      return Next::kKeep;
    case Sent::kAll:
      break;
  }
  watch(l, c, false);
  if (c.closeAfter) return Next::kClose;
  return serveBuffered(l, c, c.buf);
}

// On a loop a socket never blocks; on a worker it does.
void setBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// Wakes the loop to take its incoming connections (or to stop).
void wake(Loop& l) {
  const uint64_t one = 1;
  (void)!::write(l.wake, &one, sizeof one);
}

void toLoop(State& st, std::shared_ptr<PlainConn> c) {
  Loop& l = *st.loops[c->loop];
  {
    std::lock_guard lock(l.mu);
    l.incoming.push_back(std::move(c));
  }
  wake(l);
}

// A request that may block: the connection goes to a worker, which serves
// it (and any that follow at once) and gives it back when it waits again.
void handOff(State& st, Loop& l, std::shared_ptr<PlainConn> c) {
  ::epoll_ctl(l.epoll, EPOLL_CTL_DEL, c->fd, nullptr);
  setBlocking(c->fd, true);
  l.conns.erase(c->fd);
  c->writing = false;
  st.workers.run([&st, c]() mutable {
    bool again = false;
    try {
      again = serveRequests(c->sock, c->fd, c->remote, false, st.handler, *st.opts, c->dog, c->conn.get(), c->buf,
                            c->first, true);
    } catch (const std::exception& e) {
      std::cerr << "http: connection from " << c->remote << " closed: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "http: connection from " << c->remote << " closed after an unknown failure" << std::endl;
    }
    if (again) toLoop(st, std::move(c));
  });
}

// Takes the connections given to the loop; false once it is to stop.
bool takeIncoming(State& st, Loop& l) {
  uint64_t count;
  (void)!::read(l.wake, &count, sizeof count);
  std::vector<std::shared_ptr<PlainConn>> in;
  {
    std::lock_guard lock(l.mu);
    in.swap(l.incoming);
  }
  for (auto& c : in) {
    setBlocking(c->fd, false);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c->fd;
    if (::epoll_ctl(l.epoll, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
      std::cerr << "http: a connection could not be watched: " << std::strerror(errno) << std::endl;
      continue;  // it closes as it is let go
    }
    awaitRequest(*c);
    l.conns[c->fd] = std::move(c);
  }
  std::lock_guard lock(st.mu);
  return !st.stopping;
}

void runLoop(State& st, Loop& l) {
  std::vector<epoll_event> events(256);
  for (;;) {
    const int n = ::epoll_wait(l.epoll, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::cerr << "http: waiting on connections failed: " << std::strerror(errno) << std::endl;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (int i = 0; i < n; i++) {
      const epoll_event& ev = events[static_cast<size_t>(i)];
      if (ev.data.fd == l.wake) {
        if (!takeIncoming(st, l)) {
          l.conns.clear();
          return;
        }
        continue;
      }
      auto it = l.conns.find(ev.data.fd);
      if (it == l.conns.end()) continue;
      std::shared_ptr<PlainConn> c = it->second;
      Next next;
      try {
        next = c->writing ? writable(l, *c) : readable(l, *c);
      } catch (const std::exception& e) {
        std::cerr << "http: connection from " << c->remote << " closed: " << e.what() << std::endl;
        next = Next::kClose;
      }
      if (next == Next::kClose) {
        ::epoll_ctl(l.epoll, EPOLL_CTL_DEL, c->fd, nullptr);
        l.conns.erase(c->fd);
      } else if (next == Next::kHandOff) {
        handOff(st, l, std::move(c));
      }
    }
  }
}

}  // namespace

PlainServer::PlainServer(std::shared_ptr<Listener::Impl> impl, std::shared_ptr<const ServeOptions> opts,
                         Handler& handler, size_t maxWorkers)
    : state_(std::make_shared<State>(std::move(impl), std::move(opts), handler, maxWorkers)) {
  const size_t n = loopCount();
  for (size_t i = 0; i < n; i++) {
    auto l = std::make_unique<Loop>();
    l->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    l->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = l->wake;
    if (l->epoll < 0 || l->wake < 0 || ::epoll_ctl(l->epoll, EPOLL_CTL_ADD, l->wake, &ev) != 0) {
      std::cerr << "http: no event loop: " << std::strerror(errno) << std::endl;
      if (l->epoll >= 0) ::close(l->epoll);
      if (l->wake >= 0) ::close(l->wake);
      continue;
    }
    state_->loops.push_back(std::move(l));
  }
  for (auto& l : state_->loops) {
    Loop* lp = l.get();
    State* st = state_.get();
    lp->thread = std::thread([st, lp] { runLoop(*st, *lp); });
  }
}

PlainServer::~PlainServer() { drainAndStop(); }

void PlainServer::adopt(tcp::socket sock, std::string remote, std::shared_ptr<Connection> conn) {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    st.open++;
  }
  auto c = std::make_shared<PlainConn>(st, std::move(sock));
  c->remote = std::move(remote);
  c->conn = std::move(conn);
  c->dog = Watchdog::instance().add(c->fd);
  {
    std::lock_guard lock(st.mu);
    if (st.loops.empty() || st.stopping) return;  // closes as c is let go
  }
  c->loop = st.next.fetch_add(1, std::memory_order_relaxed) % st.loops.size();
  toLoop(st, std::move(c));
}

void PlainServer::drainAndStop() {
  State& st = *state_;
  {
    std::unique_lock lock(st.mu);
    if (st.stopping) return;
    st.quiet.wait(lock, [&] { return st.open == 0; });
    st.stopping = true;
  }
  for (auto& l : st.loops) wake(*l);
  for (auto& l : st.loops) {
    if (l->thread.joinable()) l->thread.join();
    ::close(l->epoll);
    ::close(l->wake);
  }
  st.workers.stop();
}

}  // namespace fh::http
