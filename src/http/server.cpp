#include "http/server.h"

#include <netinet/tcp.h>
#include <signal.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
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

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "http/dates.h"
#include "http/reply.h"
#include "http/static_files.h"
#include "http/watchdog.h"
#include "platform/device.h"
#include "platform/system.h"
#include "util/strings.h"

namespace fh::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kWriteBuffer = 64 * 1024;

struct Listener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;

  std::mutex mu;
  std::set<int> connections;  // guarded by mu: sockets of open connections
  bool closed = false;        // guarded by mu
  size_t running = 0;         // guarded by mu: connection threads still running
  std::condition_variable allDone;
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
  for (int fd : impl_->connections) ::shutdown(fd, SHUT_RDWR);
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

template <class Stream>
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Stream& s, int fd, const Request& r, bool plain) : s_(s), fd_(fd), r_(r), plain_(plain) {}

  Headers& header() override { return headers_; }
  bool headerSent() const override { return headSent_; }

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
      ssize_t n = ::sendfile(fd_, fd, &off, static_cast<size_t>(std::min<uint64_t>(length, 1 << 20)));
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
  bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  bool sendRaw(std::string_view a, std::string_view b) {
    boost::system::error_code ec;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    asio::write(s_, bufs, ec);
    return !ec;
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
void replyAndClose(Stream& s, int fd, const Request& r, int status, std::string_view message) {
  ConnWriter<Stream> w(s, fd, r, false);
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

template <class Stream>
void serveRequests(Stream& s, int fd, const std::string& remote, bool tls, Handler& handler,
                   const ServeOptions& opts, Watchdog::Slot* dog) {
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    boost::system::error_code ec;
    if (buf.size() == 0) {
      // Wait for the first bytes of the next request.
      Watchdog::arm(dog, first ? opts.headerTimeout : opts.idleTimeout);
      size_t n = s.read_some(buf.prepare(16 * 1024), ec);
      if (ec || n == 0) break;
      buf.commit(n);
    }
    first = false;
    Watchdog::arm(dog, opts.headerTimeout);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the route's own limit is applied once the path is known
    bhttp::read_header(s, buf, parser, ec);
    Watchdog::disarm(dog);

    Request req;
    req.remoteAddr = remote;
    req.tls = tls;
    if (ec) {
      if (ec == bhttp::error::header_limit) replyAndClose(s, fd, req, 431, "request header too large");
      else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
               ec != asio::error::connection_reset && ec != asio::ssl::error::stream_truncated &&
               ec != asio::error::operation_aborted && ec != asio::error::shut_down &&
               buf.size() > 0)
        replyAndClose(s, fd, req, 400, "400 Bad Request");
      break;
    }
    auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = static_cast<int>(msg.version());
    for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
    if (!parseTarget(req)) {
      replyAndClose(s, fd, req, 400, "400 Bad Request");
      break;
    }
    if (req.version >= 11 && !req.headers.has("Host")) {
      replyAndClose(s, fd, req, 400, "400 Bad Request: missing required Host header");
      break;
    }
    if (opts.checkHost && req.headers.has("Host") && !hostNamesThisMachine(req.host())) {
      replyAndClose(s, fd, req, 403, "forbidden");
      break;
    }
    if (changesState(req.method)) {
      if (auto origin = req.headers.find("Origin"); origin && !sameOrigin(req, *origin)) {
        replyAndClose(s, fd, req, 403, "forbidden");
        break;
      }
    }

    const size_t limit = handler.bodyLimit(req);
    if (auto cl = parser.content_length(); cl && *cl > limit) {
      replyAndClose(s, fd, req, 413, "request body too large");
      break;
    }
    if (!parser.is_done()) {
      if (iequals(req.headers.get("Expect"), "100-continue")) {
        boost::system::error_code wec;
        asio::write(s, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), wec);
        if (wec) break;
      }
      parser.body_limit(limit);
      bhttp::read(s, buf, parser, ec);
      if (ec == bhttp::error::body_limit) {
        replyAndClose(s, fd, req, 413, "request body too large");
        break;
      }
      if (ec) break;
      req.body = std::move(parser.get().body());
    }

    const bool keepAlive = msg.keep_alive();
    ConnWriter<Stream> w(s, fd, req, !tls);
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
    }
    if (!w.finish()) break;
  }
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
  auto opts = std::make_shared<ServeOptions>(std::move(options));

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
          ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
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
    {
      std::lock_guard lock(impl->mu);
      impl->connections.insert(fd);
      impl->running++;
    }
    try {
      std::thread([impl, opts, ssl, tlsState, &handler, fd, remote, s = std::move(sock)]() mutable {
        Watchdog::Slot* id = Watchdog::instance().add(fd);
        if (ssl) {
          asio::ssl::stream<tcp::socket&> stream(s, *ssl);
          boost::system::error_code hec;
          Watchdog::arm(id, opts->headerTimeout);
          stream.handshake(asio::ssl::stream_base::server, hec);
          Watchdog::disarm(id);
          if (!hec) {
            serveRequests(stream, fd, remote, true, handler, *opts, id);
            stream.shutdown(hec);
          }
        } else {
          serveRequests(s, fd, remote, false, handler, *opts, id);
        }
        Watchdog::instance().remove(id);
        boost::system::error_code cec;
        s.shutdown(tcp::socket::shutdown_both, cec);
        {
          std::lock_guard lock(impl->mu);
          impl->connections.erase(fd);
          s.close(cec);
          impl->running--;
        }
        impl->allDone.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for this connection: drop it and keep accepting.
      std::lock_guard lock(impl->mu);
      impl->connections.erase(fd);
      impl->running--;
    }
  }
  boost::system::error_code ec;
  {
    std::unique_lock lock(impl->mu);
    impl->closed = true;
    for (int fd : impl->connections) ::shutdown(fd, SHUT_RDWR);
    impl->allDone.wait(lock, [&] { return impl->running == 0; });
  }
  impl->acceptor.close(ec);
  return result;
}

}  // namespace fh::http
