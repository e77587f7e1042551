/*
 * Checks which handler a Mux picks for a path and when it answers with a redirect instead. Each
 * sample handler writes the pattern it was registered under, so the reply body names the route
 * taken. Requests are passed straight to serve() without a socket, and a recording writer keeps
 * the status, headers and body to compare.
 */
#include "http/mux.h"

#include <gtest/gtest.h>

#include "recording_writer.h"

namespace fh::http {
namespace {

Mux sampleMux() {
  Mux m;
  // The handler captures the pattern by copy, since p is gone by the time a request is served.
  for (std::string p : {"/", "/api/status", "/lib/", "/lib/deep/", "/llm/", "/api/mesh/status"})
    m.handle(p, [p](ResponseWriter& w, Request&) { w.write("served by " + p); });
  return m;
}

TEST(MuxTest, RoutesAndRedirects) {
  Mux mux = sampleMux();
  // In /lib/x/../../api/status the first .. drops x and the second drops lib, which leaves
  // /api/status. A redirect carries the query along and percent-encodes a space in its Location.
  static const struct {
    const char* path;
    const char* query;
    int status;
    const char* result;  // body prefix for 200, Location for 301
  } cases[] = {
      {"/", "", 200, "served by /"},
      {"/api/status", "", 200, "served by /api/status"},
      {"/api/status/", "", 200, "served by /"},  // exact patterns do not cover a subtree
      {"/lib/a/b.pdf", "", 200, "served by /lib/"},
      {"/lib/deep/x", "", 200, "served by /lib/deep/"},  // the longest pattern wins
      {"/lib/deeper", "", 200, "served by /lib/"},
      {"/anything.js", "", 200, "served by /"},
      {"/lib", "raw=1", 301, "/lib/?raw=1"},
      {"/lib/deep", "", 301, "/lib/deep/"},
      {"/lib/./a", "", 301, "/lib/a"},
      {"/lib/x/../../api/status", "", 301, "/api/status"},
      {"//lib//a", "q=1", 301, "/lib/a?q=1"},
      {"/lib/a b/", "", 200, "served by /lib/"},
      {"/lib/../a b", "", 301, "/a%20b"},
      {"/lib/a/.", "", 301, "/lib/a"},
      {"/lib/a/..", "", 301, "/lib/"},
      {"/lib/a//", "", 301, "/lib/a/"},
      {"/lib/.hidden/..x/...", "", 200, "served by /lib/"},  // dots within names are names
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    Request r = makeRequest("GET", c.path, c.query);
    mux.serve(w, r);
    EXPECT_EQ(w.status, c.status) << c.path;
    if (c.status == 301) {
      EXPECT_EQ(w.headers.get("Location"), c.result) << c.path;
    } else {
      EXPECT_EQ(w.body.rfind(c.result, 0), 0u) << c.path << " got " << w.body;
    }
  }
}

// With no / pattern registered nothing catches other paths, so /nothing is a 404 and /other gets
// the default body limit.
TEST(MuxTest, UnmatchedPathsAnswerNotFoundAndLimitsFollowTheRoute) {
  Mux mux;
  mux.handle("/api/upload", [](ResponseWriter& w, Request&) { w.write("ok"); }, 8 << 20);
  RecordingWriter w;
  Request r = makeRequest("GET", "/nothing");
  mux.serve(w, r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(mux.bodyLimit(makeRequest("POST", "/api/upload")), size_t{8 << 20});
  EXPECT_EQ(mux.bodyLimit(makeRequest("POST", "/other")), kDefaultBodyLimit);
  EXPECT_EQ(mux.patterns(), std::vector<std::string>{"/api/upload"});
}

}  // namespace
}  // namespace fh::http
