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
  if (Status s = json::encodeTo(v, body); !s) body.clear();
  else body += '\n';
  w.writeHeader(200);
  w.write(body);
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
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

}  // namespace fh::http
