// Outgoing HTTP/1.1 requests to the child programs (archive server, model
// server) and other plain-HTTP peers, and the reverse proxy that passes a
// browser's request through to one of them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "util/result.h"

namespace fh::http {

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;  // at most the number of bytes asked for
};

// An HTTP client with a whole-request time-out (connecting, sending and
// reading, together). Idle connections are kept for reuse; one client is
// safe to use from many threads at once.
class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // url is "http://host[:port]/path[?query]". At most maxBody bytes of the
  // body are read (0: none; the connection is then closed rather than
  // reused). Any status counts as an answer; an error is a failure to
  // connect, send or read the head, or the time-out.
  Result<ClientResponse> get(std::string_view url, size_t maxBody);
  Result<ClientResponse> post(std::string_view url, std::string_view contentType, std::string_view body,
                              size_t maxBody);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Passes the request on to base ("http://host:port", no trailing "/"), with
// the path given (the request's own path, or a rewritten one) and the
// request's query. Hop-by-hop headers and those named in dropHeaders are not
// passed on. The answer is copied back as it arrives, flushed after every
// piece when flushEachPiece is set. When the peer cannot be reached or
// breaks off before its head, the reply is 502 with an empty body.
struct ProxyOptions {
  std::vector<std::string> dropHeaders;
  bool flushEachPiece = false;
  // Called with the peer's head before anything is sent back; may change the
  // headers. When it returns a non-empty transform, the body is read first
  // (at most rewriteLimit bytes; a read error is a 502) and the transform's
  // result is sent instead, with its own length.
  std::function<std::function<std::string(std::string)>(const Request&, int status, Headers&)> rewrite;
  size_t rewriteLimit = size_t{16} << 20;
};
void reverseProxy(ResponseWriter& w, const Request& r, std::string_view base, std::string_view path,
                  const ProxyOptions& opts);

// Splits "http://host:port/path" into its parts; false for anything else
// (other schemes, user info, a missing host).
struct HttpUrl {
  std::string host;
  std::string port;    // "80" when not given
  std::string target;  // path and query, "/" when empty
};
bool parseHttpUrl(std::string_view url, HttpUrl& out);

}  // namespace fh::http
