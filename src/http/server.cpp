#include "http/server.h"

#include <netinet/tcp.h>
#include <signal.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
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
#include <span>
#include <thread>

#include "http/dates.h"
#include "http/parking.h"
#include "http/reply.h"
#include "http/static_files.h"
#include "http/watchdog.h"
#include "platform/device.h"
#include "platform/system.h"
#include "util/strings.h"
#include "util/tasks.h"

namespace fh::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 64 * 1024;
// A connection's read buffer holds at most a header and what came after it.
constexpr size_t kReadBuffer = kHeaderLimit + 16 * 1024;
constexpr size_t kWriteBuffer = 64 * 1024;
constexpr size_t kMaxWorkers = 4096;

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

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { close(); }
int Listener::port() const { return impl_->port; }

void Listener::close() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  // shutdown() wakes a thread blocked in accept() or read(); the sockets
  // themselves are closed by the threads that own them.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  for (const auto& [fd, conn] : impl_->connections) ::shutdown(fd, SHUT_RDWR);
}

Result<std::unique_ptr<Listener>> listenTCP(const std::string& host, int port) {
  auto impl = std::make_shared<Listener::Impl>();
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("listen tcp " + host + ": " + ec.message());
  tcp::endpoint ep(address, static_cast<unsigned short>(port));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
  ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  impl->port = impl->acceptor.local_endpoint().port();
  return std::make_unique<Listener>(impl);
}

Result<Listening> listenFrom(int startPort) {
  for (int port = startPort; port < startPort + 50; port++) {
    if (port <= 0 || port > 65535) continue;
    if (auto l = listenTCP("127.0.0.1", port)) return Listening{std::move(l.value()), port};
  }
  auto l = listenTCP("127.0.0.1", 0);
  if (!l) return fail(l.error());
  int port = l.value()->port();
  return Listening{std::move(l.value()), port};
}

Result<int> freePort(int startPort) {
  auto l = listenFrom(startPort);
  if (!l) return fail(l.error());
  return l->port;
}

// ---- Who is asking ------------------------------------------------------

namespace {

// Splits "ip:port" / "[ip6]:port" into the host part; false when malformed.
bool splitHostPort(const std::string& hp, std::string& host) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = hp.substr(1, close - 1);
    return true;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string::npos || hp.find(':') != colon) return false;
  host = hp.substr(0, colon);
  return true;
}

// The text form of an address as people write it (IPv4-mapped IPv6 as IPv4).
std::optional<asio::ip::address> parseIP(const std::string& text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  return a;
}

}  // namespace

bool isLocal(const Request& r) {
  std::string host;
  if (!splitHostPort(r.remoteAddr, host)) return false;
  auto ip = parseIP(host);
  if (!ip) return false;
  if (ip->is_loopback()) return true;
  std::string text = ip->to_string();
  for (const auto& a : platform::lanAddresses())
    if (a == text) return true;
  return false;
}

bool hostNamesThisMachine(const std::string& hostHeader) {
  std::string host = asciiLower(hostHeader);
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  if (host == "localhost") return true;
  if (auto ip = parseIP(host)) {
    if (ip->is_loopback()) return true;
    std::string text = ip->to_string();
    for (const auto& a : platform::lanAddresses())
      if (a == text) return true;
    return false;
  }
  std::string me = asciiLower(platform::hostName());
  return !me.empty() && (host == me || host == me + ".local");
}

namespace {

// Scheme, host and port of an origin, with the scheme's default port dropped.
std::string normalOrigin(std::string_view scheme, std::string_view hostPort) {
  std::string hp = asciiLower(hostPort);
  if (scheme == "http" && hp.size() > 3 && hp.ends_with(":80")) hp.resize(hp.size() - 3);
  if (scheme == "https" && hp.size() > 4 && hp.ends_with(":443")) hp.resize(hp.size() - 4);
  return std::string(scheme) + "://" + hp;
}

bool sameOrigin(const Request& r, std::string_view origin) {
  std::string o = asciiLower(origin);
  auto sep = o.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = o.substr(0, sep);
  std::string rest = o.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  return normalOrigin(scheme, rest) == normalOrigin(r.tls ? "https" : "http", r.host());
}

bool changesState(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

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
      : s_(s), fd_(fd), r_(r), plain_(plain), pace_(pace) {}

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
    std::string h = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(statusText(status_)) + "\r\n";
    h += "Date: " + httpDateNow() + "\r\n";
    for (const auto& [name, value] : headers_) h += name + ": " + value + "\r\n";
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

// Fills the request's target fields; false when the target is malformed.
bool parseTarget(Request& r) {
  std::string_view t = r.target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto slash = t.find('/', t.find("://") + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  if (t.empty() || (t.front() != '/' && t != "*")) return false;
  auto q = t.find('?');
  r.rawPath = std::string(t.substr(0, q));
  r.rawQuery = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  auto decoded = percentDecode(r.rawPath, false);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

bool quietEnd(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted ||
         ec == asio::error::shut_down || ec == asio::error::broken_pipe;
}

using Parser = bhttp::request_parser<bhttp::string_body>;

// How reading a request body ended.
enum class BodyRead { kDone, kTooLarge, kBad, kGone };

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

// Marks the connection idle while it waits for its next request, so that
// a full listener may close it; false when it was closed for room.
bool markBusy(Connection* conn) {
  int idle = static_cast<int>(ConnPhase::kIdle);
  if (!conn) return true;
  return conn->phase.compare_exchange_strong(idle, static_cast<int>(ConnPhase::kBusy)) ||
         idle == static_cast<int>(ConnPhase::kBusy);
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
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = static_cast<int>(msg.version());
    for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
    if (!parseTarget(req)) {
      replyAndClose(s, fd, req, pace, 400, "400 Bad Request");
      break;
    }
    if (req.version >= 11 && !req.headers.has("Host")) {
      replyAndClose(s, fd, req, pace, 400, "400 Bad Request: missing required Host header");
      break;
    }
    if (opts.checkHost && req.headers.has("Host") && !hostNamesThisMachine(req.host())) {
      replyAndClose(s, fd, req, pace, 403, "forbidden");
      break;
    }
    if (changesState(req.method)) {
      if (auto origin = req.headers.find("Origin"); origin && !sameOrigin(req, *origin)) {
        replyAndClose(s, fd, req, pace, 403, "forbidden");
        break;
      }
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
    try {
      handler.serve(w, req);
    } catch (const std::exception& e) {
      std::cerr << "http: " << req.method << " " << req.path << ": " << e.what() << std::endl;
      if (!w.headerSent()) {
        w.header().erase("Content-Length");
        writeError(w, 500, "500 Internal Server Error");
      }
      w.mustClose();
    } catch (...) {
      std::cerr << "http: " << req.method << " " << req.path << ": unknown failure" << std::endl;
      if (!w.headerSent()) {
        w.header().erase("Content-Length");
        writeError(w, 500, "500 Internal Server Error");
      }
      w.mustClose();
    }
    if (!w.finish()) break;
  }
  return false;
}

// ---- TLS ------------------------------------------------------------------

struct TlsState {
  ~TlsState() {
    for (auto& [key, pair] : cache) {
      X509_free(pair.first);
      EVP_PKEY_free(pair.second);
    }
  }
  TlsIdentitySource source;
  std::mutex mu;
  std::map<std::string, std::pair<X509*, EVP_PKEY*>> cache;  // guarded by mu; keyed by PEM texts
};

int pickCertificate(SSL* ssl, void* arg) {
  auto* st = static_cast<TlsState*>(arg);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto id = st->source(sni ? sni : "");
  if (!id) return 0;
  std::lock_guard lock(st->mu);
  std::string key = id->certPEM + id->keyPEM;
  auto it = st->cache.find(key);
  if (it == st->cache.end()) {
    BIO* cb = BIO_new_mem_buf(id->certPEM.data(), static_cast<int>(id->certPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(id->keyPEM.data(), static_cast<int>(id->keyPEM.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!cert || !pkey) {
      X509_free(cert);
      EVP_PKEY_free(pkey);
      return 0;
    }
    it = st->cache.emplace(key, std::make_pair(cert, pkey)).first;
  }
  return SSL_use_certificate(ssl, it->second.first) == 1 && SSL_use_PrivateKey(ssl, it->second.second) == 1 ? 1 : 0;
}

std::string remoteText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

namespace {

std::string addressOnly(const std::string& remote) {
  std::string host;
  return splitHostPort(remote, host) ? host : remote;
}

// Answers a connection there is no room for, without waiting on it, and
// closes it.
void refuse(tcp::socket& sock) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 41\r\nConnection: close\r\nRetry-After: 5\r\n\r\n"
      "Too many connections; try again shortly.\n";
  (void)::send(sock.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ec;
  sock.close(ec);
}

// Counts a connection in or out of the live totals. Requires impl.mu.
void countIn(Listener::Impl& impl, Connection& c) {
  c.counted = true;
  impl.live++;
  impl.perAddress[c.address]++;
}
void countOut(Listener::Impl& impl, Connection& c) {
  if (!c.counted) return;
  c.counted = false;
  impl.live--;
  auto it = impl.perAddress.find(c.address);
  if (it != impl.perAddress.end() && --it->second == 0) impl.perAddress.erase(it);
}

// Makes room for one more connection from address, closing the oldest idle
// kept-alive connection where a cap is reached. False when no room can be
// made. Requires impl.mu.
bool makeRoom(Listener::Impl& impl, const std::string& address, const ServeOptions& o) {
  auto evictOldestIdle = [&](const std::string* only) {
    int victim = -1;
    uint64_t oldest = UINT64_MAX;
    for (const auto& [fd, c] : impl.connections) {
      if (only && c->address != *only) continue;
      if (c->phase.load() == static_cast<int>(ConnPhase::kIdle) && c->order < oldest) {
        victim = fd;
        oldest = c->order;
      }
    }
    if (victim < 0) return false;
    auto& c = impl.connections[victim];
    int idle = static_cast<int>(ConnPhase::kIdle);
    if (!c->phase.compare_exchange_strong(idle, static_cast<int>(ConnPhase::kEvicted))) return false;
    countOut(impl, *c);
    ::shutdown(victim, SHUT_RDWR);
    return true;
  };
  // Only at a cap are the connections looked through.
  auto mine = impl.perAddress.find(address);
  if (mine != impl.perAddress.end() && mine->second >= o.maxPerClient && !evictOldestIdle(&address)) return false;
  if (impl.live >= o.maxConnections && !evictOldestIdle(nullptr)) return false;
  return true;
}

// Ends a connection: the watchdog lets go of it, it leaves the listener's
// books (before the socket is closed, so that its number, given out again,
// is not taken off with it) and the socket closes.
void endConnection(Listener::Impl& impl, Connection& conn, int fd, tcp::socket& sock, Watchdog::Slot* dog) {
  if (dog) Watchdog::instance().remove(dog);
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  {
    std::lock_guard lock(impl.mu);
    countOut(impl, conn);
    impl.connections.erase(fd);
  }
  sock.close(ec);
}

// A plain connection, served by the parking's workers between its waits.
// Whoever lets go of it last takes it off the listener's books and closes it.
struct PlainConn {
  std::shared_ptr<Listener::Impl> impl;
  std::shared_ptr<const ServeOptions> opts;
  Handler* handler = nullptr;
  std::shared_ptr<tcp::socket> sock;
  int fd = -1;
  std::string remote;
  std::shared_ptr<Connection> conn;
  Watchdog::Slot* dog = nullptr;
  beast::flat_buffer buf{kReadBuffer};
  bool first = true;

  ~PlainConn() { endConnection(*impl, *conn, fd, *sock, dog); }
};

void wakeConn(Parking& parking, std::shared_ptr<PlainConn> c);

// Puts a connection aside until its next request comes, within the header
// time for a new connection and the idle time between requests (the
// watchdog shuts it down when the time passes, which wakes it to close).
void parkConn(Parking& parking, std::shared_ptr<PlainConn> c) {
  if (!c->first) c->conn->phase.store(static_cast<int>(ConnPhase::kIdle));
  if (c->buf.size() == 0) c->buf.shrink_to_fit();  // a waiting connection holds no buffer
  Watchdog::arm(c->dog, c->first ? c->opts->headerTimeout : c->opts->idleTimeout);
  const int fd = c->fd;
  parking.park(fd, [&parking, c]() mutable { wakeConn(parking, std::move(c)); });
}

// The connection has something to read (or was closed): serve what came.
void wakeConn(Parking& parking, std::shared_ptr<PlainConn> c) {
  Watchdog::disarm(c->dog);
  if (!markBusy(c->conn.get())) return;  // closed to make room
  const auto space = c->buf.prepare(16 * 1024);
  ssize_t n;
  do {
    n = ::recv(c->fd, space.data(), space.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    parkConn(parking, std::move(c));  // nothing yet
    return;
  }
  if (n <= 0) return;
  c->buf.commit(static_cast<size_t>(n));
  bool again = false;
  try {
    again = serveRequests(*c->sock, c->fd, c->remote, false, *c->handler, *c->opts, c->dog, c->conn.get(), c->buf,
                          c->first, true);
  } catch (const std::exception& e) {
    std::cerr << "http: connection from " << c->remote << " closed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "http: connection from " << c->remote << " closed after an unknown failure" << std::endl;
  }
  if (again) parkConn(parking, std::move(c));
}

}  // namespace

Status serve(Listener& listener, Handler& handler, ServeOptions options) {
  // A client that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = listener.impl_;
  std::shared_ptr<asio::ssl::context> ssl;
  std::shared_ptr<TlsState> tlsState;
  if (options.tls) {
    ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tlsState = std::make_shared<TlsState>();
    tlsState->source = options.tls;
    SSL_CTX_set_cert_cb(ssl->native_handle(), pickCertificate, tlsState.get());
  }
  // Never more connections than open files allow, with room to spare for
  // the files and children the requests themselves need.
  const size_t files = platform::openFileLimit();
  const size_t byFiles = files > 256 ? (files - 128) / 2 : 64;
  options.maxConnections = std::max<size_t>(1, std::min(options.maxConnections, byFiles));
  options.maxPerClient = std::max<size_t>(1, std::min(options.maxPerClient, options.maxConnections));
  auto opts = std::make_shared<ServeOptions>(std::move(options));

  // Plain connections are served by the parking's workers and wait for
  // their requests in it; a TLS connection has a thread of its own. Workers
  // that block are never more than kMaxWorkers: beyond that, ready
  // connections wait for one to come free (threads cost memory a Pi lacks).
  Parking parking(std::min(opts->maxConnections, kMaxWorkers));
  TaskGroup connections;
  Status result;
  for (;;) {
    tcp::socket sock(impl->ioc);
    boost::system::error_code ec;
    impl->acceptor.accept(sock, ec);
    {
      std::lock_guard lock(impl->mu);
      if (impl->closed) break;
    }
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
          ec == asio::error::no_memory || ec == asio::error::connection_reset) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      result = fail("accept: " + ec.message());
      break;
    }
    int fd = sock.native_handle();
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sock.set_option(tcp::no_delay(true), ec);
    std::string remote = remoteText(sock.remote_endpoint(ec));
    auto conn = std::make_shared<Connection>();
    conn->address = addressOnly(remote);
    {
      std::lock_guard lock(impl->mu);
      if (!makeRoom(*impl, conn->address, *opts)) {
        refuse(sock);
        continue;
      }
      conn->order = impl->accepted++;
      countIn(*impl, *conn);
      impl->connections[fd] = conn;
    }
    if (!ssl) {
      auto c = std::make_shared<PlainConn>();
      c->impl = impl;
      c->opts = opts;
      c->handler = &handler;
      c->sock = std::make_shared<tcp::socket>(std::move(sock));
      c->fd = fd;
      c->remote = remote;
      c->conn = conn;
      c->dog = Watchdog::instance().add(fd);
      parkConn(parking, std::move(c));  // served when its first request comes
      continue;
    }
    // A TLS connection's thread holds the socket and what serving it needs;
    // they are let go before the thread ends, and it is joined by
    // connections (as it ends, and at the latest before serve returns).
    const bool started = connections.run(
        [impl, opts, ssl, tlsState, &handler, fd, remote, conn,
         s = std::make_shared<tcp::socket>(std::move(sock))](const Cancel&) {
        Watchdog::Slot* id = Watchdog::instance().add(fd);
        // One connection's failure closes that connection, never the program.
        try {
          asio::ssl::stream<tcp::socket&> stream(*s, *ssl);
          boost::system::error_code hec;
          Watchdog::arm(id, opts->headerTimeout);
          stream.handshake(asio::ssl::stream_base::server, hec);
          Watchdog::disarm(id);
          if (!hec) {
            beast::flat_buffer buf(kReadBuffer);
            bool first = true;
            serveRequests(stream, fd, remote, true, handler, *opts, id, conn.get(), buf, first, false);
            Watchdog::arm(id, opts->stallTimeout);
            stream.shutdown(hec);
            Watchdog::disarm(id);
          }
        } catch (const std::exception& e) {
          std::cerr << "http: connection from " << remote << " closed: " << e.what() << std::endl;
        } catch (...) {
          std::cerr << "http: connection from " << remote << " closed after an unknown failure" << std::endl;
        }
        endConnection(*impl, *conn, fd, *s, id);
      });
    if (!started) {
      // No thread for this connection: drop it and keep accepting.
      std::lock_guard lock(impl->mu);
      countOut(*impl, *conn);
      impl->connections.erase(fd);
    }
  }
  boost::system::error_code ec;
  {
    std::lock_guard lock(impl->mu);
    impl->closed = true;
    for (const auto& [fd, c] : impl->connections) ::shutdown(fd, SHUT_RDWR);
  }
  connections.stop();      // every TLS connection's thread has ended and been joined
  parking.drainAndStop();  // every plain connection has woken to its shut socket and closed
  impl->acceptor.close(ec);
  return result;
}

}  // namespace fh::http
