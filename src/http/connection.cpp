/*
 * Turns a parsed request head into a Request or a refusal, and keeps the listener's books on its
 * connections. takeHead copies the head, has parseTarget split the target, then checks the Host
 * and, for state-changing methods, the Origin. countIn and countOut keep the total and the
 * per-address counts in step, and endConnection undoes a connection's entries under the listener's
 * mutex.
 */
#include "http/connection.h"

#include <boost/asio/ssl/error.hpp>

namespace fh::http {

namespace {

// Scheme, host and port of an origin, with the scheme's default port dropped.
std::string normalOrigin(std::string_view scheme, std::string_view hostPort) {
  std::string hp = asciiLower(hostPort);
  // With http, "pi:80" becomes "pi" while "pi:443" keeps its port, so an origin matches whether or
  // not the default port is written out.
  if (scheme == "http" && hp.size() > 3 && hp.ends_with(":80")) hp.resize(hp.size() - 3);
  if (scheme == "https" && hp.size() > 4 && hp.ends_with(":443")) hp.resize(hp.size() - 4);
  return std::string(scheme) + "://" + hp;
}

}  // namespace

bool sameOrigin(const Request& r, std::string_view origin) {
  std::string o = asciiLower(origin);
  auto sep = o.find("://");
  // An origin without a scheme, such as "null", never matches.
  if (sep == std::string::npos) return false;
  std::string scheme = o.substr(0, sep);
  std::string rest = o.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  return normalOrigin(scheme, rest) == normalOrigin(r.tls ? "https" : "http", r.host());
}

bool changesState(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool parseTarget(Request& r) {
  std::string_view t = r.target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto slash = t.find('/', t.find("://") + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  if (t.empty() || (t.front() != '/' && t != "*")) return false;
  // Split before decoding, so an escaped "%3F" stays part of the path.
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

bool markBusy(Connection* conn) {
  int idle = static_cast<int>(ConnPhase::kIdle);
  if (!conn) return true;
  // A failed exchange stores the phase it found in idle, so a connection already busy also passes;
  // any other phase gives false.
  return conn->phase.compare_exchange_strong(idle, static_cast<int>(ConnPhase::kBusy)) ||
         idle == static_cast<int>(ConnPhase::kBusy);
}

std::optional<Refusal> takeHead(const bhttp::request_header<>& head, const ServeOptions& opts, Request& req) {
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.version = static_cast<int>(head.version());
  for (const auto& f : head) req.headers.add(f.name_string(), f.value());
  if (!parseTarget(req)) return Refusal{400, "400 Bad Request"};
  if (req.version >= 11 && !req.headers.has("Host"))
    return Refusal{400, "400 Bad Request: missing required Host header"};
  if (opts.checkHost && req.headers.has("Host") && !hostNamesThisMachine(req.host())) return Refusal{403, "forbidden"};
  if (changesState(req.method)) {
    // A request without an Origin header passes; only one that names a different origin is
    // refused.
    if (auto origin = req.headers.find("Origin"); origin && !sameOrigin(req, *origin)) return Refusal{403, "forbidden"};
  }
  return std::nullopt;
}

void countIn(Listener::Impl& impl, Connection& c) {
  c.counted = true;
  impl.live++;
  impl.perAddress[c.address]++;
}
void countOut(Listener::Impl& impl, Connection& c) {
  // The flag makes a second call harmless, so the counts drop once per connection.
  if (!c.counted) return;
  c.counted = false;
  impl.live--;
  auto it = impl.perAddress.find(c.address);
  // An address leaves the map with its last connection, which keeps the map from growing.
  if (it != impl.perAddress.end() && --it->second == 0) impl.perAddress.erase(it);
}

void endConnection(Listener::Impl& impl, Connection& conn, int fd, tcp::socket& sock, Watchdog::Slot* dog) {
  if (dog) Watchdog::instance().remove(dog);
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  {
    std::lock_guard lock(impl.mu);
    countOut(impl, conn);
    // Erased before the close, since the system may give the same descriptor number to a new
    // connection as soon as it is free.
    impl.connections.erase(fd);
  }
  sock.close(ec);
}

// A plain connection, served by the parking's workers between its waits.
}  // namespace fh::http
