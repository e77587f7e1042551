/*
 * Sends raw bytes over a blocking IPv4 socket and parses what comes back into a Reply. Received
 * bytes collect in buf_, which fill() extends; read() takes one reply off its front and leaves
 * what follows for the next call. waitFor() searches buf_ without consuming it, while readAll()
 * hands it over and empties it. request() does one exchange on a connection of its own.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace fh::test {

Conn::Conn(int port, const std::string& host, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    // sin_port stays 0, so the system picks the local port and just the address is fixed.
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &me.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // A receive that gets nothing for 10 seconds fails, which makes fill() return false, so a silent
  // server ends the read instead of hanging the test.
  timeval tv{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

bool Conn::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // The kernel may take fewer bytes than offered, hence the loop over off. Without MSG_NOSIGNAL
    // a peer that has closed would end the test program by SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool Conn::fill() {
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

Reply Conn::read(bool head) {
  Reply r;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return r;
  std::string top = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t lineEnd = top.find("\r\n");
  std::string status = top.substr(0, lineEnd);
  r.status = std::atoi(status.c_str() + status.find(' ') + 1);
  size_t pos = lineEnd == std::string::npos ? top.size() : lineEnd + 2;
  while (pos < top.size()) {
    size_t e = top.find("\r\n", pos);
    if (e == std::string::npos) e = top.size();
    std::string line = top.substr(pos, e - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(name, value);
    pos = e + 2;
  }
  // 100 is an interim answer; the final reply follows on the same connection, so read on for it.
  if (r.status == 100) return read(head);
  // These replies carry no body even when they name a Content-Length; waiting for one would block
  // until the timeout.
  if (head || r.status == 204 || r.status == 304) return r;
  if (r.header("transfer-encoding") == "chunked") {
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos)
        if (!fill()) return r;
      size_t size = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
      // A chunk is its size line, the data and a closing CRLF. For "5\r\nhello\r\n" le is 1, so 1
      // + 2 + 5 + 2 = 10 bytes must be there and the data starts at 3.
      while (buf_.size() < le + 2 + size + 2)
        if (!fill()) return r;
      r.body += buf_.substr(le + 2, size);
      buf_.erase(0, le + 2 + size + 2);
      if (size == 0) return r;
    }
  }
  if (r.has("content-length")) {
    size_t len = std::strtoul(r.header("content-length").c_str(), nullptr, 10);
    while (buf_.size() < len)
      if (!fill()) break;
    r.body = buf_.substr(0, len);
    buf_.erase(0, std::min(len, buf_.size()));
    return r;
  }
  while (fill()) {
  }
  r.body = buf_;
  buf_.clear();
  return r;
}

bool Conn::waitFor(const std::string& text) {
  while (buf_.find(text) == std::string::npos)
    if (!fill()) return false;
  return true;
}

std::string Conn::readAll() {
  while (fill()) {
  }
  std::string out = buf_;
  buf_.clear();
  return out;
}

bool Conn::closedByPeer(int waitMs) {
  pollfd p{fd_, POLLIN, 0};
  // poll reports a closed connection as readable, just like waiting data; the one-byte peek tells
  // them apart and leaves the data in the socket.
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

Reply request(int port, const std::string& method, const std::string& target, const std::string& extraHeaders,
              const std::string& body) {
  Conn c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send(req);
  return c.read(method == "HEAD");
}

Reply get(int port, const std::string& target, const std::string& extraHeaders) {
  return request(port, "GET", target, extraHeaders);
}

}  // namespace fh::test
