/*
 * Builds whole replies on top of ResponseWriter. Each helper sets its headers first, then the
 * status, then the body, because the headers may leave with the first body bytes. serveInMemory
 * runs a handler against a MemoryWriter, which stands in for a connection and fills the caller's
 * InMemoryReply by reference.
 */
#include "http/reply.h"

#include <boost/json/value.hpp>

#include <string>

#include "util/json.h"
#include "util/strings.h"

namespace fh::http {

void writeJSON(ResponseWriter& w, const boost::json::value& v) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  std::string body;
  // A failed encoding still answers 200, and clearing drops any partial text so that no
  // half-written JSON goes out.
  if (Status s = json::encodeTo(v, body); !s) body.clear();
  else body += '\n';
  w.writeHeader(200);
  w.write(body);
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
  // A length set earlier for the intended body would not match the message.
  w.header().erase("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  w.write(body);
}

void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.header().set("Location", location);
  bool note = r.method == "GET" || r.method == "HEAD";
  if (note) w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (note) {
    w.write("<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(status)) + "</a>.\n\n");
  }
}

namespace {

class MemoryWriter : public ResponseWriter {
 public:
  MemoryWriter(InMemoryReply& out, size_t max) : out_(out), max_(max) {}
  Headers& header() override { return out_.headers; }
  void writeHeader(int status) override {
    // Only the first status counts. A write before it also sets sent_, which fixes the default
    // 200.
    if (!sent_) out_.status = status;
    sent_ = true;
  }
  bool write(std::string_view data) override {
    sent_ = true;
    // A piece that does not fit is refused whole, not cut: with max_ 10 and 8 bytes held, 2 more
    // fit, but 3 set tooBig and the body stays at 8.
    if (out_.body.size() + data.size() > max_) {
      out_.tooBig = true;
      return false;
    }
    out_.body.append(data);
    return true;
  }
  bool flush() override { return !out_.tooBig; }
  bool headerSent() const override { return sent_; }

 private:
  InMemoryReply& out_;
  size_t max_;
  bool sent_ = false;
};

}  // namespace

InMemoryReply serveInMemory(Handler& handler, Request& r, size_t maxBody) {
  InMemoryReply out;
  MemoryWriter w(out, maxBody);
  handler.serve(w, r);
  return out;
}

}  // namespace fh::http
