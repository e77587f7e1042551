// The library's own files under "/lib/", served by the real program.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "support/http_client.h"
#include "support/program.h"

namespace fh::test {
namespace {

namespace fs = std::filesystem;

const std::string kSecret = "outside-the-library-secret";

// All the tests share one running program and one folder tree, built once for the suite. A test
// that changes files should use names of its own, as the one with live.txt does, or the others may
// see its changes.
class LibraryFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    top_ = new TempDir();
    top_->write("secret.txt", kSecret);
    top_->write("outside/more.txt", kSecret);
    // The library is a subfolder of the temporary folder, so there are real files just outside it
    // for ".." and links to aim at.
    root_ = top_->path() + "/lib";
    top_->write("lib/docs/water.txt", "Boil water for one minute.\n");
    top_->write("lib/docs/first aid.html", "<p>Press on the wound.</p>");
    std::string big;
    // The byte at offset i is the letter at i modulo 26, so the content of any range can be worked
    // out: offsets 0, 26 and 52 all hold "a".
    for (int i = 0; i < 100000; i++) big += static_cast<char>('a' + i % 26);
    top_->write("lib/big.bin", big);
    top_->write("lib/site/index.html", "<h1>Site</h1>");
    top_->write("lib/odd/<b>&\"x'.txt", "odd");
    top_->write("lib/odd/a:b.txt", "colon");
    top_->write("lib/odd/back\\slash.txt", "backslash");
    // Two links lead out of the library and must not be followed; the third is relative, resolves
    // inside it and is served like the file it names.
    fs::create_symlink(top_->path() + "/secret.txt", root_ + "/link-out.txt");
    fs::create_symlink(top_->path() + "/outside", root_ + "/dir-out");
    fs::create_symlink("docs/water.txt", root_ + "/link-in.txt");
    // Started only once the whole tree is on the drive.
    program_ = new Program(fernholdPath(), libraryArgs(root_, unusedPort()));
    port_ = program_->port();
  }
  static void TearDownTestSuite() {
    delete program_;
    delete top_;
  }
  // A fatal failure here skips the test's body, so each test reports the program's error output
  // instead of failing on its first request.
  void SetUp() override { ASSERT_GT(port_, 0) << program_->err(); }

  static TempDir* top_;
  static std::string root_;
  static Program* program_;
  static int port_;
};

TempDir* LibraryFilesTest::top_;
std::string LibraryFilesTest::root_;
Program* LibraryFilesTest::program_;
int LibraryFilesTest::port_;

TEST_F(LibraryFilesTest, ServesFilesWithTypesAndValidators) {
  Reply r = get(port_, "/lib/docs/water.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Boil water for one minute.\n");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_FALSE(r.header("last-modified").empty());
  EXPECT_EQ(get(port_, "/lib/docs/first%20aid.html").header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(get(port_, "/lib/big.bin").body.size(), 100000u);
  EXPECT_EQ(get(port_, "/lib/link-in.txt").body, "Boil water for one minute.\n");

  Reply head = request(port_, "HEAD", "/lib/big.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "100000");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(LibraryFilesTest, ByteRanges) {
  // Both ends of a range are included, so 26-51 is 26 bytes, one whole alphabet.
  Reply one = get(port_, "/lib/big.bin", "Range: bytes=26-51\r\n");
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(one.header("content-range"), "bytes 26-51/100000");

  Reply tail = get(port_, "/lib/big.bin", "Range: bytes=-4\r\n");
  EXPECT_EQ(tail.body, "abcd");  // 99996 is a multiple of 26
  EXPECT_EQ(tail.header("content-range"), "bytes 99996-99999/100000");

  Reply multi = get(port_, "/lib/big.bin", "Range: bytes=0-1,52-53\r\n");
  EXPECT_EQ(multi.status, 206);
  std::string ctype = multi.header("content-type");
  ASSERT_EQ(ctype.rfind("multipart/byteranges; boundary=", 0), 0u) << ctype;
  // The server picks the boundary, so it is read from the header and the whole body is rebuilt
  // around it.
  std::string boundary = ctype.substr(ctype.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/100000\r\nContent-Type: text/plain; charset=utf-8"
                        "\r\n\r\nab\r\n--" + boundary + "\r\nContent-Range: bytes 52-53/100000\r\nContent-Type: "
                        "text/plain; charset=utf-8\r\n\r\nab\r\n--" + boundary + "--\r\n");
  // The length is that of the multipart body with its part headers, not of the file or of the four
  // bytes asked for.
  EXPECT_EQ(multi.header("content-length"), std::to_string(multi.body.size()));

  // The last byte is at 99999, so this range starts just past the end.
  Reply none = get(port_, "/lib/big.bin", "Range: bytes=100000-\r\n");
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.header("content-range"), "bytes */100000");
}

TEST_F(LibraryFilesTest, ConditionalRequests) {
  Reply first = get(port_, "/lib/docs/water.txt");
  std::string etag = first.header("etag"), modified = first.header("last-modified");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(get(port_, "/lib/docs/water.txt", "If-None-Match: " + etag + "\r\n").status, 304);
  EXPECT_EQ(get(port_, "/lib/docs/water.txt", "If-None-Match: \"other\"\r\n").status, 200);
  EXPECT_EQ(get(port_, "/lib/docs/water.txt", "If-Modified-Since: " + modified + "\r\n").status, 304);
  EXPECT_EQ(get(port_, "/lib/docs/water.txt", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n").status, 200);
  EXPECT_EQ(get(port_, "/lib/docs/water.txt", "If-Match: \"other\"\r\n").status, 412);
  // A range for a version the client no longer has gives the whole file.
  Reply stale = get(port_, "/lib/docs/water.txt", "Range: bytes=0-3\r\nIf-Range: \"old\"\r\n");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(get(port_, "/lib/docs/water.txt", "Range: bytes=0-3\r\nIf-Range: " + etag + "\r\n").body, "Boil");
}

TEST_F(LibraryFilesTest, FoldersAnswerTheirIndexOrAnEscapedList) {
  // A folder's index page gets the print button like any page; raw=1 is the file.
  EXPECT_EQ(get(port_, "/lib/site/").body, "<h1>Site</h1><script src=\"/print.js\" defer></script>");
  EXPECT_EQ(get(port_, "/lib/site/?raw=1").body, "<h1>Site</h1>");
  // These locations are relative to the address asked for: "site/" seen from /lib/site gives
  // /lib/site/, and "../water.txt" seen from /lib/docs/water.txt/ gives /lib/docs/water.txt.
  EXPECT_EQ(get(port_, "/lib/site").header("location"), "site/");
  EXPECT_EQ(get(port_, "/lib/site/index.html").header("location"), "./");
  EXPECT_EQ(get(port_, "/lib/docs/water.txt/").header("location"), "../water.txt");
  EXPECT_EQ(get(port_, "/lib").header("location"), "/lib/");
  Reply list = get(port_, "/lib/odd/");
  EXPECT_EQ(list.status, 200);
  // The link is escaped twice: first for the URL, where <, > and the double quote become percent
  // codes, then for HTML, where & and the apostrophe become entities. The visible name needs only
  // the HTML step.
  EXPECT_NE(list.body.find("<a href=\"%3Cb%3E&amp;%22x&#39;.txt\">&lt;b&gt;&amp;&#34;x&#39;.txt</a>"), std::string::npos)
      << list.body;
  // Without "./" a browser would take "a:" for a URL scheme.
  EXPECT_NE(list.body.find("<a href=\"./a:b.txt\">a:b.txt</a>"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("<script"), std::string::npos);
  // Here the backslash is part of the file's name, not a separator between folders.
  EXPECT_EQ(get(port_, "/lib/odd/back%5Cslash.txt").body, "backslash");
}

TEST_F(LibraryFilesTest, NothingOutsideTheLibraryCanBeReached) {
  // The ways out tried here are "..", plain or percent-encoded, with slashes and backslashes,
  // encoded NUL bytes, and the links made in the setup.
  static const char* paths[] = {
      "/lib/../secret.txt",        "/lib/%2e%2e/secret.txt",      "/lib/..%2fsecret.txt",
      "/lib/%2E%2E%2Fsecret.txt",  "/lib/..%5csecret.txt",        "/lib/..\\secret.txt",
      "/lib/docs/../../secret.txt", "/lib//../secret.txt",        "/lib/%00/../secret.txt",
      "/lib/docs%00.txt",          "/lib/link-out.txt",           "/lib/dir-out/more.txt",
      "/lib/dir-out/",             "/lib/./dir-out/../../secret.txt", "/lib/%2e%2e%2f%2e%2e%2fetc/passwd",
  };
  for (const char* p : paths) {
    Reply r = get(port_, p);
    std::string where = p;
    // Follow one redirect, as a browser would.
    if (r.status == 301) {
      std::string loc = r.header("location");
      where += " -> " + loc;
      r = get(port_, loc[0] == '/' ? loc : "/lib/" + loc);
    }
    EXPECT_TRUE(r.status == 404 || r.status == 400) << where << " gave " << r.status;
    // The body is checked as well as the status, since an error answer could still carry a file's
    // content.
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << where;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << where;
  }
}

// Files asked for again are served from descriptors kept open; what is on
// the drive now always wins: a file replaced, changed or removed is seen by
// the very next request.
TEST_F(LibraryFilesTest, AFileReplacedChangedOrRemovedIsServedAsItIsNow) {
  const std::string live = root_ + "/docs/live.txt";
  top_->write("lib/docs/live.txt", "first");
  EXPECT_EQ(get(port_, "/lib/docs/live.txt").body, "first");
  // The second request gives the server the chance to use a descriptor it kept from the first.
  EXPECT_EQ(get(port_, "/lib/docs/live.txt").body, "first");

  top_->write("lib/docs/live.tmp", "second, renamed over it");
  // Renaming puts a different file under the old name, while a descriptor opened earlier still
  // refers to the replaced one.
  fs::rename(root_ + "/docs/live.tmp", live);
  EXPECT_EQ(get(port_, "/lib/docs/live.txt").body, "second, renamed over it");

  {
    // "r+b" writes into the existing file without emptying it. The new text has 34 bytes against
    // 23 before, so it covers the old text fully, and a remembered length would show up too.
    std::FILE* f = std::fopen(live.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fputs("THIRD, written in place and longer", f);
    std::fclose(f);
  }
  Reply changed = get(port_, "/lib/docs/live.txt");
  EXPECT_EQ(changed.body, "THIRD, written in place and longer");
  EXPECT_EQ(changed.header("content-length"), "34");

  // On Linux an open descriptor can still read a removed file, so the 404 shows that the name
  // itself is looked at again.
  fs::remove(live);
  EXPECT_EQ(get(port_, "/lib/docs/live.txt").status, 404);
}

}  // namespace
}  // namespace fh::test
