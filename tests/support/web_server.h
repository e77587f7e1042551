// nginx on loopback serving a folder with byte ranges and HEAD, as the
// world maps and photo servers of the download tests. Started with a
// config of its own; its access log counts the requests. Under "norange/"
// the same files are served whole whatever the Range header says, under
// "slow/" at 2 MB a second.
#pragma once

#include <memory>
#include <string>

#include "support/program.h"

namespace fh::test {

class WebServer {
 public:
  explicit WebServer(const std::string& root);
  ~WebServer();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& rel) const;
  // Requests logged since the start or the last clearLog() whose line
  // holds text (the log line has the request line, status and bytes).
  int requests(const std::string& text = "") const;
  std::string log() const;
  void clearLog();

 private:
  void settle() const;
  TempDir dir_;
  std::unique_ptr<Program> nginx_;
  int port_ = 0;
};

}  // namespace fh::test
