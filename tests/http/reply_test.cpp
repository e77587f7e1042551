/*
 * Runs writeJSON and writeError against a RecordingWriter and checks the exact body bytes and the
 * headers that go with them.
 */
#include "http/reply.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "recording_writer.h"

namespace fh::http {
namespace {

TEST(ReplyTest, JSONRepliesAreUncachedWithOneLineEnd) {
  RecordingWriter w;
  writeJSON(w, boost::json::array());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "[]\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");

  RecordingWriter w2;
  writeJSON(w2, boost::json::object{{"title", "<b>Tom & Jerry</b>"}, {"ramGB", 7.5}});
  EXPECT_EQ(w2.body, "{\"title\":\"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e\",\"ramGB\":7.5}\n");
}

TEST(ReplyTest, ErrorsArePlainTextSentences) {
  RecordingWriter w;
  // A length set for the intended reply would not fit the error sentence, so writeError has to
  // remove it.
  w.header().set("Content-Length", "999");
  writeError(w, 403, "only the device running the library can change this");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "only the device running the library can change this\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers.has("Content-Length"));
}

}  // namespace
}  // namespace fh::http
