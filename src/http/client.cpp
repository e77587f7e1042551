/*
 * Speaks HTTP/1.1 over plain TCP with blocking Asio sockets and Beast parsers. Client::get and
 * Client::post run through Impl::exchange, which takes a kept connection or dials one, writes the
 * request, reads the head and then the body up to a cap, and gives the connection back if it can
 * carry another request. reverseProxy uses the same dial and Conn but opens a connection for each
 * call and drops it on return. Time limits rest on the Watchdog slot of each Conn, so a deadline
 * has to be armed before the blocking write or read it should cover.
 */
#include "http/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <map>
#include <mutex>

#include "http/watchdog.h"
#include "util/strings.h"

namespace fh::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

bool parseHttpUrl(std::string_view url, HttpUrl& out) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !iequals(u->scheme(), "http") || u->has_userinfo() || u->encoded_host().empty()) return false;
  // The name, or the address (IPv4 dotted, IPv6 without brackets).
  out.host = std::string(u->encoded_host_address());
  out.port = u->has_port() ? std::string(u->port()) : "80";
  std::string target = std::string(u->encoded_path());
  if (target.empty()) target = "/";
  if (u->has_query()) target += "?" + std::string(u->encoded_query());
  out.target = target;
  return true;
}

namespace {

constexpr size_t kHeadLimit = 64 * 1024;
constexpr auto kProxyConnect = std::chrono::seconds(10);
constexpr auto kProxyIdle = std::chrono::minutes(10);

// Hop-by-hop fields: they describe one connection and are never passed on.
bool hopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                             "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding", "Upgrade"})
    if (iequals(name, h)) return true;
  return false;
}

// A socket whose blocking calls are cut off at a deadline.
struct Conn {
  explicit Conn(asio::io_context& ioc) : sock(ioc) {}
  ~Conn() {
    // A destructor's body runs before the members are destroyed, so the slot goes while sock still
    // holds its descriptor. The other way round, the slot could refer to a number already given to
    // another socket.
    if (slot) Watchdog::instance().remove(slot);
  }
  void watch() { slot = Watchdog::instance().add(sock.native_handle()); }
  // Takes a point in time and arms the slot with what is left of it, so arming again for the same
  // point grants no extra time.
  void deadline(Clock::time_point at) {
    if (slot) Watchdog::arm(slot, at - Clock::now());
  }
  void relax() {
    if (slot) Watchdog::disarm(slot);
  }
  tcp::socket sock;
  // A read of the head may bring in the first bytes of the body too; they wait here for the next
  // read, so the buffer has to live as long as the socket.
  beast::flat_buffer buf;
  Watchdog::Slot* slot = nullptr;
};

// Connects to host:port before the deadline (numeric addresses and names).
Result<std::unique_ptr<Conn>> dial(asio::io_context& ioc, const std::string& host, const std::string& port,
                                   Clock::time_point deadline) {
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return fail("dial tcp " + host + ":" + port + ": " + ec.message());
  std::string last = "no address";
  // The addresses are tried in turn against the one deadline, so a slow first address leaves less
  // time for the next.
  for (const auto& e : endpoints) {
    auto c = std::make_unique<Conn>(ioc);
    c->sock.open(e.endpoint().protocol(), ec);
    if (ec) continue;
    c->sock.non_blocking(true, ec);
    c->sock.connect(e.endpoint(), ec);
    if (ec == asio::error::in_progress || ec == asio::error::would_block) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{c->sock.native_handle(), POLLOUT, 0};
      // poll takes a negative time as "wait for ever", so a spent deadline is caught first. The
      // cast to milliseconds truncates: 0.4 ms left counts as none.
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        last = "i/o timeout";
        continue;
      }
      // Writable only means that the attempt is over, not that it succeeded; SO_ERROR holds the
      // outcome, and 0 leaves ec clear.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c->sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
      ec = boost::system::error_code(err, boost::system::system_category());
    }
    if (ec) {
      last = ec.message();
      continue;
    }
    // The Beast calls made later expect to block until data moves, so the socket goes back to
    // blocking mode before it is handed out.
    c->sock.non_blocking(false, ec);
    c->sock.set_option(tcp::no_delay(true), ec);
    c->watch();
    return c;
  }
  return fail("dial tcp " + host + ":" + port + ": " + last);
}

}  // namespace

struct Client::Impl {
  std::chrono::milliseconds timeout;
  asio::io_context ioc;
  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;  // guarded by mu

  // Removes the connection from the list, so the caller is its sole owner and can use it without
  // holding mu. The one given back last is taken first.
  std::unique_ptr<Conn> take(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end() || it->second.empty()) return nullptr;
    auto c = std::move(it->second.back());
    it->second.pop_back();
    return c;
  }

  void give(const std::string& key, std::unique_ptr<Conn> c) {
    // Without this the finished request's deadline would still be running while the connection
    // lies idle.
    c->relax();
    std::lock_guard lock(mu);
    auto& list = idle[key];
    // At most four are kept for each host and port; a fifth is closed when c is destroyed.
    if (list.size() < 4) list.push_back(std::move(c));
  }

  Result<ClientResponse> exchange(std::string_view method, std::string_view url, std::string_view contentType,
                                  std::string_view body, size_t maxBody) {
    HttpUrl u;
    if (!parseHttpUrl(url, u)) return fail("unsupported address " + std::string(url));
    const std::string key = u.host + ":" + u.port;
    // Fixed once, ahead of the loop, so a second attempt shares the same time instead of starting
    // afresh.
    const auto deadline = Clock::now() + timeout;

    bhttp::request<bhttp::string_body> req{method == "POST" ? bhttp::verb::post : bhttp::verb::get, u.target, 11};
    req.set(bhttp::field::host, u.port == "80" ? u.host : key);
    req.set(bhttp::field::user_agent, "Fernhold");
    if (!contentType.empty()) req.set(bhttp::field::content_type, contentType);
    if (method == "POST") req.body() = std::string(body);
    // Sets Content-Length from the body: a POST with an empty body says 0, a GET gets no such
    // field.
    req.prepare_payload();

    // A kept connection may have been closed by the peer meanwhile: then
    // the request is sent once more on a fresh one.
    for (int attempt = 0; attempt < 2; attempt++) {
      // The second attempt passes over the idle list, since another kept connection could be just
      // as stale.
      std::unique_ptr<Conn> c = attempt == 0 ? take(key) : nullptr;
      const bool reused = c != nullptr;
      if (!c) {
        auto d = dial(ioc, u.host, u.port, deadline);
        if (!d) return fail(d.error());
        c = std::move(d.value());
      }
      c->deadline(deadline);
      boost::system::error_code ec;
      bhttp::write(c->sock, req, ec);
      bhttp::response_parser<bhttp::buffer_body> p;
      p.header_limit(kHeadLimit);
      // Beast's own default limit would refuse a large answer; the read loop below applies maxBody
      // instead.
      p.body_limit(boost::none);
      if (!ec) bhttp::read_header(c->sock, c->buf, p, ec);
      if (ec) {
        // Only a reused connection earns another attempt. A failure on a fresh one says something
        // about the peer and is reported at once.
        if (reused && Clock::now() < deadline) continue;
        if (Clock::now() >= deadline) return fail(std::string(url) + ": timeout awaiting response headers");
        return fail(std::string(url) + ": " + ec.message());
      }
      ClientResponse out;
      out.status = static_cast<int>(p.get().result_int());
      for (const auto& f : p.get()) out.headers.add(f.name_string(), f.value());
      if (method == "HEAD" || maxBody == 0) return out;  // the connection is dropped unread

      char piece[65536];
      bool broken = false;
      while (!p.is_done() && out.body.size() < maxBody) {
        p.get().body().data = piece;
        p.get().body().size = sizeof piece;
        bhttp::read_some(c->sock, c->buf, p, ec);
        // need_buffer means that piece is full, not that the read failed. body().size now holds
        // the room left over, so 64536 left of 65536 means 1000 bytes came in.
        if (ec == bhttp::error::need_buffer) ec = {};
        size_t n = sizeof piece - p.get().body().size;
        // The last piece is cut to fit: with maxBody 100000 and full pieces, 65536 bytes are taken
        // first and then 34464.
        out.body.append(piece, std::min(n, maxBody - out.body.size()));
        if (ec) {
          broken = true;
          break;
        }
      }
      // The body must have been read to its end, or its remaining bytes would be taken for the
      // start of the next answer on this connection.
      if (!broken && p.is_done() && p.keep_alive()) give(key, std::move(c));
      return out;
    }
    return fail(std::string(url) + ": connection closed");
  }
};

Client::Client(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) { impl_->timeout = timeout; }
Client::~Client() = default;

Result<ClientResponse> Client::get(std::string_view url, size_t maxBody) {
  return impl_->exchange("GET", url, "", "", maxBody);
}

Result<ClientResponse> Client::post(std::string_view url, std::string_view contentType, std::string_view body,
                                    size_t maxBody) {
  return impl_->exchange("POST", url, contentType, body, maxBody);
}

void reverseProxy(ResponseWriter& w, const Request& r, std::string_view base, std::string_view path,
                  const ProxyOptions& opts) {
  static asio::io_context ioc;  // only an executor for the sockets; never run
  HttpUrl u;
  // Once a status has gone out it can't be replaced, so this does nothing after the head is sent.
  auto badGateway = [&] {
    if (!w.headerSent()) w.writeHeader(502);
  };
  if (!parseHttpUrl(base, u)) return badGateway();
  auto d = dial(ioc, u.host, u.port, Clock::now() + kProxyConnect);
  if (!d) return badGateway();
  std::unique_ptr<Conn> c = std::move(d.value());

  std::string target(path);
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  bhttp::request<bhttp::string_body> req;
  req.method_string(r.method);
  req.target(target);
  req.version(11);
  for (const auto& [name, value] : r.headers) {
    // Host is set to the peer's below, and Content-Length is worked out again from the body
    // actually sent.
    if (hopByHop(name) || iequals(name, "Host") || iequals(name, "Content-Length")) continue;
    bool drop = false;
    for (const auto& n : opts.dropHeaders) drop = drop || iequals(name, n);
    // insert, unlike set, keeps repeated fields with the same name.
    if (!drop) req.insert(name, value);
  }
  req.set(bhttp::field::host, u.host + ":" + u.port);
  // Cuts the port, then the brackets of an IPv6 address: "[::1]:5000" becomes "[::1]" and then
  // "::1".
  std::string client = r.remoteAddr.substr(0, r.remoteAddr.rfind(':'));
  if (client.size() > 1 && client.front() == '[') client = client.substr(1, client.size() - 2);
  if (auto prior = r.headers.find("X-Forwarded-For")) client = std::string(*prior) + ", " + client;
  req.set("X-Forwarded-For", client);
  req.body() = r.body;
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT") req.prepare_payload();

  boost::system::error_code ec;
  c->deadline(Clock::now() + kProxyIdle);
  bhttp::write(c->sock, req, ec);
  bhttp::response_parser<bhttp::buffer_body> p;
  p.header_limit(kHeadLimit);
  p.body_limit(boost::none);
  if (!ec) bhttp::read_header(c->sock, c->buf, p, ec);
  if (ec) return badGateway();

  const int status = static_cast<int>(p.get().result_int());
  Headers head;
  for (const auto& f : p.get()) {
    std::string name(f.name_string());
    // The parser has already undone any chunking, so passing on the peer's Transfer-Encoding would
    // misdescribe the bytes sent.
    if (!hopByHop(name)) head.add(name, f.value());
  }
  std::function<std::string(std::string)> transform;
  // Runs before the head is copied to w, so that its changes to the headers reach the browser.
  if (opts.rewrite) transform = opts.rewrite(r, status, head);
  if (transform) head.erase("Content-Length");
  for (const auto& [name, value] : head) w.header().add(name, value);
  if (opts.flushEachPiece && !transform) {  // a streamed answer: the head goes out at once
    w.writeHeader(status);
    if (!w.flush()) return;
  }

  char piece[32768];
  std::string whole;
  // The answer to a HEAD may state a Content-Length with no body behind it; the loop would wait
  // for bytes that never come.
  const bool hasBody = r.method != "HEAD" && status != 204 && status != 304;
  while (hasBody && !p.is_done()) {
    p.get().body().data = piece;
    p.get().body().size = sizeof piece;
    // Armed anew for each piece, so the limit is on silence: a stream may run for hours if no gap
    // reaches ten minutes.
    c->deadline(Clock::now() + kProxyIdle);
    bhttp::read_some(c->sock, c->buf, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = sizeof piece - p.get().body().size;
    if (n > 0) {
      if (transform) {
        // whole never exceeds rewriteLimit here, so the subtraction can't wrap.
        whole.append(piece, std::min(n, opts.rewriteLimit - whole.size()));
        if (whole.size() >= opts.rewriteLimit) break;  // the rest is not read
      } else {
        if (!w.headerSent()) w.writeHeader(status);
        if (!w.write(std::string_view(piece, n))) return;  // the browser has gone
        if (opts.flushEachPiece && !w.flush()) return;
      }
    }
    if (ec) break;
  }
  if (transform) {
    // Reaching the limit is no error: the transform then gets the cut body. A 502 is still
    // possible because nothing has been sent yet.
    if (ec && !p.is_done() && whole.size() < opts.rewriteLimit) return badGateway();
    std::string out = transform(std::move(whole));
    w.header().set("Content-Length", std::to_string(out.size()));
    w.writeHeader(status);
    if (r.method != "HEAD") w.write(out);
    return;
  }
  // Reached with the head unsent when no body bytes came, as for a 304.
  if (!w.headerSent()) w.writeHeader(status);
}

}  // namespace fh::http
