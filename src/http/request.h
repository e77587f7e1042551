// The request and response types every handler sees. Nothing here exposes
// the HTTP library underneath; handlers include only this header and reply.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fh::http {

// Header fields in arrival order; names compare ignoring case.
class Headers {
 public:
  // The first value of name, or nullopt.
  std::optional<std::string_view> find(std::string_view name) const;
  // The first value of name, or "".
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }
  // Replaces every value of name by value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // Room for n fields without growing.
  void reserve(size_t n) { fields_.reserve(n); }

  using Field = std::pair<std::string, std::string>;
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // the request target as sent, e.g. "/lib/a%20b.pdf?raw=1"
  std::string path;       // the target's path, percent-decoded
  std::string rawPath;    // the target's path as sent (still escaped)
  std::string rawQuery;   // what follows "?", as sent
  int version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;       // read in full before the handler runs, up to the route's limit
  bool bodyCut = false;   // the body passed a limit its route cuts at (body then empty)
  std::string remoteAddr; // "ip:port", "[ip6]:port" for IPv6
  bool tls = false;

  // The first value of the query parameter, decoded ("+" is a space); nullopt when absent.
  std::optional<std::string> query(std::string_view name) const;
  // The first value of the query parameter, or "" when absent.
  std::string queryValue(std::string_view name) const { return query(name).value_or(""); }
  // The Host header.
  std::string host() const { return headers.get("Host"); }
};

// Where a handler writes its reply. The status line and headers go out with
// the first body bytes, on flush(), or when the handler returns. A reply whose
// length the handler did not set is sent with its length when it fits in the
// buffer, else chunked. write() and flush() return false once the client has
// gone, after which further writes are dropped.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts. Without a call, the first
  // write sends 200.
  virtual void writeHeader(int status) = 0;
  virtual bool write(std::string_view data) = 0;
  // Sends everything written so far to the client now.
  virtual bool flush() = 0;
  // Sends length bytes of the open file fd from offset (the handler has set
  // Content-Length). The default reads the file and calls write().
  virtual bool sendFile(int fd, uint64_t offset, uint64_t length);
  // True once the status line has been sent.
  virtual bool headerSent() const = 0;
  // True when the client has hung up (or a write to it failed), for work
  // that is only worth finishing while somebody waits for it.
  virtual bool clientGone() { return false; }
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

inline constexpr size_t kDefaultBodyLimit = 1 << 20;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void serve(ResponseWriter& w, Request& r) = 0;
  // The largest request body this request may send; larger ones get 413.
  virtual size_t bodyLimit(const Request& head) const { return kDefaultBodyLimit; }
  // True when a body over the limit goes to the handler marked cut (it
  // answers, and the connection then closes) instead of a 413.
  virtual bool cutsBody(const Request&) const { return false; }
  // True when this request (a GET or HEAD without a body) is answered from
  // memory and local files alone, never waiting on a child program, the
  // network or a lock held for long: it may then be served on an event loop
  // among many other connections.
  virtual bool servesInline(const Request&) const { return false; }
};

// Percent-decodes s; nullopt when an escape is malformed. plusIsSpace turns
// "+" into " " as query strings do.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// Escapes a decoded path for use in a URL (Location headers, listing links).
std::string escapePath(std::string_view path);

// The reason phrase of a status code ("Not Found").
std::string_view statusText(int status);

}  // namespace fh::http
