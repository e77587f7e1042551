// A small blocking HTTP/1.1 client for tests: raw requests in, parsed
// replies out, so that tests can send exactly the bytes a case needs.
#pragma once

#include <map>
#include <string>

namespace fh::test {

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

class Conn {
 public:
  // Connects to host:port, from the local address from when given (any
  // 127.x.y.z works on loopback, so tests can play several clients).
  explicit Conn(int port, const std::string& host = "127.0.0.1", const std::string& from = "");
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads one reply; status 0 when the connection ended first.
  Reply read(bool head = false);
  // Reads until the received bytes contain text (they stay unread); false
  // when the connection ends first.
  bool waitFor(const std::string& text);
  // Reads until the server closes (or the timeout passes); returns the bytes.
  std::string readAll();
  // True when the server has closed the connection (read returns 0).
  bool closedByPeer(int waitMs);
  // Shrinks the receive buffer (before connecting matters most; tests use
  // it to stop reading early).
  int fd() const { return fd_; }

 private:
  bool fill();
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection ("Connection: close").
Reply get(int port, const std::string& target, const std::string& extraHeaders = "");
Reply request(int port, const std::string& method, const std::string& target, const std::string& extraHeaders = "",
              const std::string& body = "");

}  // namespace fh::test
