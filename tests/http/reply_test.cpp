/*
 * Checks the pieces that replies are built from: the content type chosen from a file name, and the
 * body and headers that writeJSON and writeError produce. The reply tests write into a recording
 * writer and compare the exact bytes, line end included.
 */
#include "http/reply.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "http/static_files.h"
#include "recording_writer.h"

namespace fh::http {
namespace {

// An extension that is not in the table, or no extension at all, gives an empty type rather than a
// guess.
TEST(ContentTypeTest, ByTheNamesExtensionInAnyCase) {
  struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"/a/pic.avif", "image/avif"},  // the first in the table, and the last
      {"/a/b.zip", "application/zip"},
      {"/A/PAGE.HTML", "text/html; charset=utf-8"},
      {"/a/app.webmanifest", "application/manifest+json"},
      {"/a/font.woff2", "font/woff2"},
      {"/a/font.woff", "font/woff"},
      {"/a/x.htm", "text/html; charset=utf-8"},
      {"/a/file.bin", ""},
      {"/a.dir/name", ""},  // a dot in a folder's name is no extension
      {"/a/.", ""},
      {"/a/z.zzz", ""},
      {"/a/a.a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeFor(c.name), c.type) << c.name;
}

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
  // Stands for a length set for another body. The error is 52 bytes long, so a kept 999 would
  // leave the client waiting for the rest.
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
