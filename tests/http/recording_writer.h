// A response writer that keeps what a handler wrote, for handler tests.
#pragma once

#include <string>

#include "http/request.h"

namespace fh::http {

// Status 0 means nothing has been sent yet. The first status set stays, as on a real connection,
// where the status line goes out once.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  bool write(std::string_view d) override {
    // A body written without a status implies 200.
    if (status == 0) status = 200;
    body.append(d);
    return true;
  }
  bool flush() override { return true; }
  bool headerSent() const override { return status != 0; }

  Headers headers;
  int status = 0;
  std::string body;
};

inline Request makeRequest(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.rawPath = path;
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  r.target = r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  // A loopback address with a port, so the request counts as coming from this device; tests
  // overwrite it to play another.
  r.remoteAddr = "127.0.0.1:40000";
  return r;
}

}  // namespace fh::http
