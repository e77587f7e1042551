// Serving one connection's requests with blocking reads and writes: the
// reply writer, reading a request's head and body, and the loop over the
// requests of a kept-alive connection. Shared by the listener's threads
// (TLS connections) and the workers that plain connections are handed to
// when a request may block. Internal to the HTTP frame.
#pragma once

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "http/dates.h"
#include "http/reply.h"
#include "http/server.h"
#include "http/static_files.h"
#include "http/watchdog.h"
#include "util/strings.h"

namespace fh::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 64 * 1024;
// A connection's read buffer holds at most a header and what came after it.
constexpr size_t kReadBuffer = kHeaderLimit + 16 * 1024;
constexpr size_t kWriteBuffer = 64 * 1024;

// What a connection is doing, as the accept loop sees it when it needs room.
enum class ConnPhase : int { kBusy, kIdle, kEvicted };

struct Connection {
  std::string address;  // the client's address without its port
  std::atomic<int> phase{static_cast<int>(ConnPhase::kBusy)};
  uint64_t order = 0;   // accept order: the oldest idle connection goes first
  bool counted = false; // guarded by the listener's mu: in live and perAddress
};

struct Listener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;

  std::mutex mu;
  std::map<int, std::shared_ptr<Connection>> connections;  // guarded by mu: by socket
  // Guarded by mu: connections not closed for room, in all and per client.
  size_t live = 0;
  std::map<std::string, size_t> perAddress;
  bool closed = false;                                     // guarded by mu
  uint64_t accepted = 0;                                   // guarded by mu
};

// Counts a connection in or out of the listener's live totals. Require impl.mu.
void countIn(Listener::Impl& impl, Connection& c);
void countOut(Listener::Impl& impl, Connection& c);

// Ends a connection: the watchdog lets go of it, it leaves the listener's
// books (before the socket is closed, so that its number, given out again,
// is not taken off with it) and the socket closes.
void endConnection(Listener::Impl& impl, Connection& conn, int fd, tcp::socket& sock, Watchdog::Slot* dog);

// Whether an Origin header names the origin the request was sent to.
bool sameOrigin(const Request& r, std::string_view origin);
// POST, PUT, PATCH and DELETE.
bool changesState(const std::string& method);
// Fills the request's target fields; false when the target is malformed.
bool parseTarget(Request& r);
// Whether a read or write failure is just the client going away.
bool quietEnd(const boost::system::error_code& ec);
// Marks a connection busy again after it waited for its next request;
// false when it was closed for room meanwhile.
bool markBusy(Connection* conn);

// A request turned away before its handler runs.
struct Refusal {
  int status;
  std::string_view message;
};

// Fills req (method, target, version, headers and the target's parts) from
// a parsed head and applies the checks every request passes: a well-formed
// target, a Host header on HTTP/1.1, the Host check where the listener
// asks for it, and the Origin of requests that change state.
std::optional<Refusal> takeHead(const bhttp::request_header<>& head, const ServeOptions& opts, Request& req);





// ---- Writing replies ----------------------------------------------------

// Deadlines of one connection while it waits on its client: the watchdog
// slot, and how long one read or write may go without progress.
struct Pace {
  Watchdog::Slot* dog = nullptr;
  std::chrono::milliseconds stall{30'000};
};

template <class Stream>
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Stream& s, int fd, const Request& r, bool plain, Pace pace)
      : s_(s), fd_(fd), r_(r), plain_(plain), pace_(pace) {
    headers_.reserve(8);  // a file's reply has six
  }

  Headers& header() override { return headers_; }
  bool headerSent() const override { return headSent_; }
  bool clientGone() override {
    if (broken_) return true;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
  }

  bool write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    if (broken_) return false;
    if (!bodyAllowed() || r_.method == "HEAD") return true;
    body_.append(data);
    if (body_.size() >= kWriteBuffer) return sendPending(false);
    return true;
  }

  bool flush() override {
    if (status_ == 0) writeHeader(200);
    if (broken_) return false;
    return sendPending(false);
  }

  bool sendFile(int fd, uint64_t offset, uint64_t length) override {
    if (status_ == 0) writeHeader(200);
    if (broken_) return false;
    if (!bodyAllowed() || r_.method == "HEAD") return true;
    if constexpr (requires { s_.deferFile(fd, offset, length); }) {
      // Gathered to be sent without blocking (see Gather).
      if (headers_.has("Content-Length")) {
        if (!sendPending(false)) return false;
        if (!s_.deferFile(fd, offset, length)) {
          broken_ = true;
          return false;
        }
        sent_ += length;
        return true;
      }
    }
    // Small files go out with the header in one write; large ones are
    // streamed, by sendfile on plain connections.
    if (length <= kWriteBuffer) {
      thread_local std::unique_ptr<char[]> chunk(new char[kWriteBuffer]);
      size_t got = 0;
      while (got < length) {
        ssize_t n = ::pread(fd, chunk.get() + got, static_cast<size_t>(length) - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
      return write(std::string_view(chunk.get(), got));
    }
    if (!plain_ || !headers_.has("Content-Length")) return ResponseWriter::sendFile(fd, offset, length);
    if (!sendPending(false)) return false;
    off_t off = static_cast<off_t>(offset);
    while (length > 0) {
      // A piece small enough that a slow but steady reader finishes it
      // within the stall time.
      Watchdog::arm(pace_.dog, pace_.stall, true);
      ssize_t n = ::sendfile(fd_, fd, &off, static_cast<size_t>(std::min<uint64_t>(length, kSendfilePiece)));
      Watchdog::disarm(pace_.dog);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        broken_ = true;
        return false;
      }
      length -= static_cast<uint64_t>(n);
      sent_ += static_cast<uint64_t>(n);
    }
    return true;
  }

  // Sends what is left and ends the reply. Returns whether the connection
  // can carry another request.
  bool finish() {
    if (status_ == 0) writeHeader(200);
    if (!broken_) sendPending(true);
    if (!broken_ && chunked_) broken_ = !sendRaw("0\r\n\r\n", {});
    if (declaredLength_ >= 0 && static_cast<int64_t>(sent_) != declaredLength_ && r_.method != "HEAD" &&
        bodyAllowed())
      return false;  // the body did not match its announced length
    return !broken_ && !closeAfter_;
  }

  void mustClose() { closeAfter_ = true; }

 private:
  static constexpr uint64_t kSendfilePiece = 256 * 1024;

  bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  // Writes a then b. Each write that makes no progress within the stall
  // time is cut off by the watchdog; a reader that keeps taking bytes is
  // never cut off, however long the reply.
  bool sendRaw(std::string_view a, std::string_view b) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    size_t first = 0;
    while (first < bufs.size()) {
      if (bufs[first].size() == 0) {
        first++;
        continue;
      }
      boost::system::error_code ec;
      Watchdog::arm(pace_.dog, pace_.stall, true);
      size_t n = s_.write_some(std::span(bufs.data() + first, bufs.size() - first), ec);
      Watchdog::disarm(pace_.dog);
      if (ec) return false;
      for (size_t i = first; i < bufs.size() && n > 0; i++) {
        size_t take = std::min(n, bufs[i].size());
        bufs[i] += take;
        n -= take;
      }
    }
    return true;
  }

  bool sendPending(bool final) {
    std::string head;
    if (!headSent_) {
      head = headLine(final);
      headSent_ = true;
    }
    std::string_view body = body_;
    bool ok;
    if (chunked_ && !body.empty()) {
      char size[32];
      snprintf(size, sizeof size, "%zx\r\n", body.size());
      head += size;
      ok = sendRaw(head, body) && sendRaw("\r\n", {});
    } else {
      ok = (head.empty() && body.empty()) || sendRaw(head, body);
    }
    sent_ += body.size();
    body_.clear();
    if (!ok) broken_ = true;
    return ok;
  }

  std::string headLine(bool final) {
    if (!headers_.has("Content-Type") && bodyAllowed() && !body_.empty())
      headers_.set("Content-Type", sniffContentType(std::string_view(body_).substr(0, 512)));
    if (auto cl = headers_.find("Content-Length")) {
      declaredLength_ = std::strtoll(std::string(*cl).c_str(), nullptr, 10);
    } else if (!bodyAllowed()) {
      // no body, no length
    } else if (final) {
      if (r_.method != "HEAD" || !body_.empty()) headers_.set("Content-Length", std::to_string(body_.size()));
      declaredLength_ = static_cast<int64_t>(body_.size());
      if (r_.method == "HEAD") declaredLength_ = -1;
    } else if (r_.version >= 11) {
      chunked_ = true;
      headers_.set("Transfer-Encoding", "chunked");
    } else {
      closeAfter_ = true;  // HTTP/1.0: the end of the connection ends the body
    }
    // One string, sized once.
    const std::string_view date = httpDateNow();
    const std::string_view text = statusText(status_);
    size_t need = 48 + text.size() + date.size();
    for (const auto& [name, value] : headers_) need += name.size() + value.size() + 4;
    std::string h;
    h.reserve(need);
    h += "HTTP/1.1 ";
    h += std::to_string(status_);
    h += ' ';
    h += text;
    h += "\r\nDate: ";
    h += date;
    h += "\r\n";
    for (const auto& [name, value] : headers_) {
      h += name;
      h += ": ";
      h += value;
      h += "\r\n";
    }
    if (closeAfter_) h += "Connection: close\r\n";
    h += "\r\n";
    return h;
  }

  Stream& s_;
  int fd_;
  const Request& r_;
  bool plain_;
  Pace pace_;
  Headers headers_;
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  bool closeAfter_ = false;
  int64_t declaredLength_ = -1;
  uint64_t sent_ = 0;
  std::string body_;
};

// A whole reply sent outside any handler (errors found while reading).
template <class Stream>
void replyAndClose(Stream& s, int fd, const Request& r, Pace pace, int status, std::string_view message) {
  ConnWriter<Stream> w(s, fd, r, false, pace);
  w.mustClose();
  writeError(w, status, message);
  w.finish();
}



using Parser = bhttp::request_parser<bhttp::string_body>;

// How reading a request body ended.
enum class BodyRead { kDone, kTooLarge, kBad, kGone };

// Runs the handler; a failure it throws ends the reply with a 500 where
// nothing was sent yet, and the connection after it.
template <class Writer>
void serveGuarded(Handler& handler, Writer& w, Request& req) {
  auto fail = [&](std::string_view what) {
    std::cerr << "http: " << req.method << " " << req.path << ": " << what << std::endl;
    if (!w.headerSent()) {
      w.header().erase("Content-Length");
      writeError(w, 500, "500 Internal Server Error");
    }
    w.mustClose();
  };
  try {
    handler.serve(w, req);
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown failure");
  }
}

// Reads the body (and any trailer) of the request whose header the parser
// holds. Every byte taken after the header counts: at most limit bytes of
// body plus the header limit for chunk lines and trailers. Each read must
// make progress within the stall time.
template <class Stream>
BodyRead readBody(Stream& s, beast::flat_buffer& buf, Parser& parser, size_t limit, Pace pace) {
  parser.body_limit(limit);
  const uint64_t budget = static_cast<uint64_t>(limit) + kHeaderLimit;
  uint64_t taken = 0;
  while (!parser.is_done()) {
    boost::system::error_code ec;
    Watchdog::arm(pace.dog, pace.stall);
    size_t n = bhttp::read_some(s, buf, parser, ec);
    Watchdog::disarm(pace.dog);
    taken += n;
    if (ec == bhttp::error::body_limit || taken > budget) return BodyRead::kTooLarge;
    if (ec == bhttp::error::buffer_overflow || ec == bhttp::error::header_limit) return BodyRead::kTooLarge;
    if (ec && quietEnd(ec)) return BodyRead::kGone;
    if (ec) return BodyRead::kBad;
  }
  return BodyRead::kDone;
}


// Serves the requests of a connection one after another. buf holds at most
// a header and what a client sent ahead of it (bodies pass through it piece
// by piece); first is true until a request has begun. With park set, it
// returns true as soon as the connection waits for a request with nothing
// read, for the caller to park it; false when the connection is to close.
template <class Stream>
bool serveRequests(Stream& s, int fd, const std::string& remote, bool tls, Handler& handler,
                   const ServeOptions& opts, Watchdog::Slot* dog, Connection* conn, beast::flat_buffer& buf,
                   bool& first, bool park) {
  const Pace pace{dog, opts.stallTimeout};
  for (;;) {
    boost::system::error_code ec;
    if (buf.size() == 0) {
      if (park) return true;
      // Wait for the first bytes of the next request.
      if (!first && conn) conn->phase.store(static_cast<int>(ConnPhase::kIdle));
      Watchdog::arm(dog, first ? opts.headerTimeout : opts.idleTimeout);
      size_t n = s.read_some(buf.prepare(16 * 1024), ec);
      Watchdog::disarm(dog);
      if (!markBusy(conn)) break;
      if (ec || n == 0) break;
      buf.commit(n);
    }
    first = false;
    Watchdog::arm(dog, opts.headerTimeout);
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the route's own limit is applied once the path is known
    bhttp::read_header(s, buf, parser, ec);
    Watchdog::disarm(dog);

    Request req;
    req.remoteAddr = remote;
    req.tls = tls;
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        replyAndClose(s, fd, req, pace, 431, "request header too large");
      else if (!quietEnd(ec) && buf.size() > 0)
        replyAndClose(s, fd, req, pace, 400, "400 Bad Request");
      break;
    }
    auto& msg = parser.get();
    if (auto refused = takeHead(msg.base(), opts, req)) {
      replyAndClose(s, fd, req, pace, refused->status, refused->message);
      break;
    }

    const size_t limit = handler.bodyLimit(req);
    bool cut = false;
    if (auto cl = parser.content_length(); cl && *cl > limit) {
      if (!handler.cutsBody(req)) {
        replyAndClose(s, fd, req, pace, 413, "request body too large");
        break;
      }
      cut = true;
    }
    if (!cut && !parser.is_done()) {
      if (iequals(req.headers.get("Expect"), "100-continue")) {
        boost::system::error_code wec;
        asio::write(s, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), wec);
        if (wec) break;
      }
      BodyRead got;
      try {
        got = readBody(s, buf, parser, limit, pace);
      } catch (const std::length_error&) {
        got = BodyRead::kTooLarge;  // a trailer field longer than a field may be
      }
      if (got == BodyRead::kTooLarge && handler.cutsBody(req)) {
        cut = true;
      } else {
        if (got == BodyRead::kTooLarge) replyAndClose(s, fd, req, pace, 413, "request body too large");
        if (got == BodyRead::kBad) replyAndClose(s, fd, req, pace, 400, "400 Bad Request");
        if (got != BodyRead::kDone) break;
        req.body = std::move(parser.get().body());
      }
    }
    // A cut body is left unread: the handler answers, then the connection ends.
    req.bodyCut = cut;

    const bool keepAlive = msg.keep_alive() && !cut;
    ConnWriter<Stream> w(s, fd, req, !tls, pace);
    if (!keepAlive) w.mustClose();
    serveGuarded(handler, w, req);
    if (!w.finish()) break;
  }
  return false;
}

}  // namespace fh::http
