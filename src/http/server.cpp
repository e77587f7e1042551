#include "http/server.h"

#include <netinet/tcp.h>
#include <signal.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <thread>

#include "http/connection.h"
#include "http/plain.h"
#include "platform/device.h"
#include "platform/system.h"
#include "util/tasks.h"

namespace fh::http {

// At most this many threads serve requests that block at once (as many as
// connections were once capped at): beyond it, such requests wait for one.
constexpr size_t kMaxWorkers = 4096;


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
  if (host == "localhost" || host == "127.0.0.1") return true;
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

// ---- TLS ------------------------------------------------------------------

namespace {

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

  // Plain connections are served by the event loops (and their workers
  // where a request may block); a TLS connection has a thread of its own.
  PlainServer plain(impl, opts, handler, std::min(opts->maxConnections, kMaxWorkers));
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
      plain.adopt(std::move(sock), std::move(remote), std::move(conn));  // served when its first request comes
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
  plain.drainAndStop();    // every plain connection has woken to its shut socket and closed
  impl->acceptor.close(ec);
  return result;
}

}  // namespace fh::http
