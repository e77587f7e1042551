// The reply forms every handler shares: JSON, plain-text errors, redirects.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

#include "http/request.h"

namespace fh::http {

// Status 200 with "application/json; charset=utf-8", "no-store", and the
// value encoded as the library writes JSON, followed by one line end. A value
// that cannot be encoded leaves the body empty.
void writeJSON(ResponseWriter& w, const boost::json::value& v);

// A failed request: status plus message and one line end, as plain text.
void writeError(ResponseWriter& w, int status, std::string_view message);

// A redirect to location (301 unless given), with the short HTML note
// browsers show for GET and HEAD.
void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status = 301);

// A request served by handler into memory, with no connection: for the
// library asking itself for one of its own files. The body is kept up to
// maxBody bytes; tooBig says when more came.
struct InMemoryReply {
  int status = 200;
  Headers headers;
  std::string body;
  bool tooBig = false;
};
InMemoryReply serveInMemory(Handler& handler, Request& r, size_t maxBody);

}  // namespace fh::http
