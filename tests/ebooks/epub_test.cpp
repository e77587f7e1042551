// E-books: reading a book's description, the rebuilt pages, and the reader
// through the real program on books made by pandoc and by hand.
#include "ebooks/epub.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <map>

#include "http/reply.h"
#include "support/http_client.h"
#include "support/program.h"
#include "util/files.h"

namespace fh::ebooks {
namespace {

namespace fs = std::filesystem;

using Entries = std::map<std::string, std::string>;

// The returned reader holds a reference to the map, so the map must outlive it. A temporary passed
// in the same expression as readBook lives long enough, but a stored reader over a temporary would
// dangle.
EntryReader readerOf(const Entries& e) {
  return [&e](const std::string& name) -> Result<std::string> {
    auto it = e.find(name);
    // readBook passes this text on unchanged, which is why the tests can expect "OEBPS/content.opf
    // is missing" word for word.
    if (it == e.end()) return fail(name + " is missing");
    return it->second;
  };
}

// Names OEBPS/content.opf as the package, so relative addresses inside the package resolve against
// OEBPS: "ch01.xhtml" becomes "OEBPS/ch01.xhtml".
const std::string kContainer =
    R"(<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container" version="1.0">)"
    R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)";

// A package with n chapters ch01.xhtml ... in OEBPS, with extra manifest
// items and spine entries appended.
std::string package(int n, const std::string& title = "A Book", const std::string& extraManifest = "",
                    const std::string& extraSpine = "") {
  // The title and author are deliberately padded with spaces and a line break; the tests expect
  // them trimmed.
  std::string p = R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0">)"
                  R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>  )" +
                  title + R"(
  </dc:title><dc:creator> Ann Author </dc:creator></metadata><manifest>)";
  for (int i = 1; i <= n; i++) {
    // Two digits give c01 and ch01.xhtml for chapter 1. The manifest and spine loops must format
    // the number alike, since a spine entry finds its file through the id.
    char id[8];
    std::snprintf(id, sizeof id, "%02d", i);
    p += std::string(R"(<item id="c)") + id + R"(" href="ch)" + id + R"(.xhtml" media-type="application/xhtml+xml"/>)";
  }
  p += extraManifest + "</manifest><spine>";
  for (int i = 1; i <= n; i++) {
    char id[8];
    std::snprintf(id, sizeof id, "%02d", i);
    p += std::string(R"(<itemref idref="c)") + id + R"("/>)";
  }
  // Extra spine entries come after the n chapters, so the parts they add don't shift the chapters'
  // positions.
  return p + extraSpine + "</spine></package>";
}

TEST(EpubTest, PathsAndStrings) {
  // Only the path is decoded and cleaned; the fragment stays as written. So "ch%2001.xhtml#x%20y"
  // becomes "ch 01.xhtml#x%20y". A malformed escape such as "%zz" is kept literally, and a folder
  // of "." or "" adds nothing in front.
  struct {
    const char* folder;
    const char* href;
    const char* want;
  } joins[] = {
      {"OEBPS", "ch01.xhtml", "OEBPS/ch01.xhtml"},
      {"OEBPS", "text/ch01.xhtml#s2", "OEBPS/text/ch01.xhtml#s2"},
      {"OEBPS/text", "../images/a.png", "OEBPS/images/a.png"},
      {".", "ch01.xhtml", "ch01.xhtml"},
      {"", "./a/../b.xhtml", "b.xhtml"},
      {"OEBPS", "ch%2001.xhtml#x%20y", "OEBPS/ch 01.xhtml#x%20y"},
      {"OEBPS", "bad%zz.xhtml", "OEBPS/bad%zz.xhtml"},
  };
  for (const auto& c : joins) EXPECT_EQ(relJoin(c.folder, c.href), c.want) << c.folder << " + " << c.href;
  // The reverse direction follows the same split: the space in the path is escaped and the one
  // after # is left alone.
  EXPECT_EQ(escapeHref("OEBPS/ch 01.xhtml#a b"), "OEBPS/ch%2001.xhtml#a b");
  EXPECT_EQ(jsString("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(EpubTest, ReadsTheDescriptionAndItsErrors) {
  // Five spine entries go in and three come out: the item marked linear="no" is skipped, and so is
  // the reference to an id that the manifest doesn't have.
  Entries good = {{"META-INF/container.xml", kContainer},
                  {"OEBPS/content.opf",
                   package(3, "Title", R"(<item id="x" href="extra.xhtml" media-type="application/xhtml+xml"/>)",
                           R"(<itemref idref="x" linear="no"/><itemref idref="nothere"/>)")}};
  auto book = readBook(readerOf(good));
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ(book->Title, "Title");
  EXPECT_EQ(book->Author, "Ann Author");
  EXPECT_EQ(book->Spine, (std::vector<std::string>{"OEBPS/ch01.xhtml", "OEBPS/ch02.xhtml", "OEBPS/ch03.xhtml"}));
  // A book that lists no contents file still opens, with an empty list.
  EXPECT_TRUE(book->TOC.empty());

  // Each row gets one step further into the book before failing: container, package address,
  // package, spine. A broken container and one without a full-path give the same message. The
  // climbing address is handed to the reader as it stands, and here it only misses in the map.
  struct {
    const char* what;
    Entries files;
    const char* error;
  } bad[] = {
      {"no container", {}, "META-INF/container.xml is missing"},
      {"container not XML", {{"META-INF/container.xml", "<container><rootfiles"}}, "no book description inside"},
      {"no rootfile",
       {{"META-INF/container.xml", "<container><rootfiles/></container>"}},
       "no book description inside"},
      {"no package", {{"META-INF/container.xml", kContainer}}, "OEBPS/content.opf is missing"},
      {"package outside the archive",
       {{"META-INF/container.xml",
         R"(<container><rootfiles><rootfile full-path="../../etc/passwd"/></rootfiles></container>)"}},
       "../../etc/passwd is missing"},
      {"package not XML",
       {{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", "<package><manifest>"}},
       "the book description can't be read"},
      {"empty spine",
       {{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", package(0)}},
       "the book has no chapters listed"},
  };
  for (const auto& c : bad) {
    auto r = readBook(readerOf(c.files));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(EpubTest, ContentsFromTheNcxElseTheNavigationDocument) {
  const std::string ncxItem = R"(<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>)";
  const std::string navItem =
      R"(<item id="nav" href="nav/nav.xhtml" properties="scripted nav" media-type="application/xhtml+xml"/>)";
  // Covers three label rules at once: spaces and line breaks inside a label collapse to one space,
  // nesting sets the depth, and an entry with a blank label is dropped while its child stays at
  // depth 1.
  const std::string nestedNcx =
      R"(<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/"><navMap>)"
      R"(<navPoint><navLabel><text> One
        First </text></navLabel><content src="ch01.xhtml"/>)"
      R"(<navPoint><navLabel><text>Inner</text></navLabel><content src="ch01.xhtml#in"/></navPoint></navPoint>)"
      R"(<navPoint><navLabel><text></text></navLabel><content src="ch02.xhtml"/>)"
      R"(<navPoint><navLabel><text>Under a blank</text></navLabel><content src="ch02.xhtml#u"/></navPoint></navPoint>)"
      R"(</navMap></ncx>)";
  // The navigation document holds no links here, so entries in the result can only have come from
  // the NCX.
  Entries files = {{"META-INF/container.xml", kContainer},
                   {"OEBPS/content.opf", package(2, "T", ncxItem + navItem)},
                   {"OEBPS/toc.ncx", nestedNcx},
                   {"OEBPS/nav/nav.xhtml", "unused"}};
  auto book = readBook(readerOf(files));
  ASSERT_TRUE(book) << book.error();
  // Four navPoints went in; the one with the empty label is missing.
  ASSERT_EQ(book->TOC.size(), 3u);
  EXPECT_EQ(book->TOC[0].Label, "One First");
  EXPECT_EQ(book->TOC[0].Href, "OEBPS/ch01.xhtml");
  EXPECT_EQ(book->TOC[0].Depth, 0);
  EXPECT_EQ(book->TOC[1].Href, "OEBPS/ch01.xhtml#in");
  EXPECT_EQ(book->TOC[1].Depth, 1);
  EXPECT_EQ(book->TOC[2].Label, "Under a blank");
  EXPECT_EQ(book->TOC[2].Depth, 1);

  // Labels all empty: the navigation document's links, flat.
  files["OEBPS/toc.ncx"] =
      R"(<ncx><navMap><navPoint><navLabel><text> </text></navLabel><content src="ch01.xhtml"/></navPoint></navMap></ncx>)";
  // This file lies in OEBPS/nav, so its links climb one level to reach OEBPS/ch01.xhtml. The
  // landmarks list must be passed over for the one of type toc, quoted with either kind of quote
  // mark. Markup inside a label is removed and &amp; decoded, and the link around a bare image is
  // dropped because it has no text.
  files["OEBPS/nav/nav.xhtml"] =
      R"(<html><body><nav epub:type="landmarks"><a href="../ch02.xhtml">Not this</a></nav>)"
      R"(<nav id="toc" epub:type='toc'><ol><li><a href="../ch01.xhtml">Chapter <b>One</b> &amp; more</a>)"
      R"(<ol><li><a href="../ch02.xhtml#s">  Two
      </a></li></ol></li><li><a href="../ch02.xhtml"><img src="x.png"/></a></li></ol></nav></body></html>)";
  book = readBook(readerOf(files));
  ASSERT_TRUE(book) << book.error();
  ASSERT_EQ(book->TOC.size(), 2u);
  EXPECT_EQ(book->TOC[0].Label, "Chapter One & more");
  EXPECT_EQ(book->TOC[0].Href, "OEBPS/ch01.xhtml");
  EXPECT_EQ(book->TOC[1].Label, "Two");
  EXPECT_EQ(book->TOC[1].Href, "OEBPS/ch02.xhtml#s");
  // Nested in the page's list, yet depth 0: nesting is kept for the NCX only.
  EXPECT_EQ(book->TOC[1].Depth, 0);

  // Unreadable contents files leave the list out; the book still opens.
  files.erase("OEBPS/toc.ncx");
  files.erase("OEBPS/nav/nav.xhtml");
  book = readBook(readerOf(files));
  ASSERT_TRUE(book) << book.error();
  EXPECT_TRUE(book->TOC.empty());
}

TEST(EpubTest, EntitiesAreNeverExpanded) {
  // If expanded, lol2 would be ten times "lol", 30 characters, and lol3 ten times that, 300. The
  // limit of 40 checked below lies far under that. The ext entity would pull in a local file.
  std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">)";
  laughs += R"(<!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">)";
  laughs += R"(<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">)";
  laughs += R"(<!ENTITY ext SYSTEM "file:///etc/passwd">]>)";
  std::string pkg = package(1, "&lol3;&ext;");
  // An XML declaration may stand only at the very start, so the package's own one is replaced by
  // the text that brings a new declaration and the DOCTYPE, directly in front of the root element.
  pkg.replace(0, pkg.find("<package"), laughs);
  auto book = readBook(readerOf({{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", pkg}}));
  ASSERT_TRUE(book) << book.error();
  EXPECT_LT(book->Title.size(), 40u) << book->Title;
  // "root:" is what the text of the password file would normally contain.
  EXPECT_EQ(book->Title.find("root:"), std::string::npos);
}

// The title holds characters that HTML must escape. Chapter names here have no leading zero, ch1
// to ch10, unlike those made by package().
EpubBook tenChapters() {
  EpubBook b;
  b.Title = "Ten <&> Tales";
  for (int i = 1; i <= 10; i++) b.Spine.push_back("OEBPS/ch" + std::to_string(i) + ".xhtml");
  return b;
}

TEST(EpubTest, ChapterPagesAreRebuiltAroundTheBook) {
  const EpubBook book = tenChapters();
  const std::string base = "/lib/Books/ten.epub";
  // Left open after data-at because more attributes may follow; that attribute also tells the top
  // bar from the bottom one.
  const std::string bar = "<div class=\"ka-bar\" data-at=\"1\"";
  const std::string bottom = "<div class=\"ka-bar ka-bottom\">";
  const std::string tail = "<script src=\"/print.js\" defer></script>";

  std::string p = epubChapter(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html><HEAD><title>x</title></HEAD>"
      "<body class=\"b\"><p>Text</p></body></html>",
      base, book, "OEBPS/ch3.xhtml");
  // rfind with position 0 tests for a prefix. The XML declaration in front has to be gone, and the
  // additions go right after the head tag, which is found even in capitals.
  EXPECT_EQ(p.rfind("<html><HEAD><meta charset=\"utf-8\"><meta name=\"viewport\"", 0), 0u) << p.substr(0, 120);
  EXPECT_NE(p.find("<body class=\"b\">" + bar), std::string::npos);
  EXPECT_NE(p.find("Ten &lt;&amp;&gt; Tales &middot; part 3 of 10"), std::string::npos);
  EXPECT_NE(p.find("href=\"/lib/Books/ten.epub/OEBPS/ch2.xhtml\">&lsaquo; Prev</a>"), std::string::npos);
  EXPECT_NE(p.find("href=\"/lib/Books/ten.epub/OEBPS/ch4.xhtml\">Next &rsaquo;</a>"), std::string::npos);
  EXPECT_NE(p.find("&lsaquo; Previous"), std::string::npos);
  EXPECT_NE(p.find(tail + "</body></html>"), std::string::npos);
  EXPECT_LT(p.find("<p>Text</p>"), p.find(bottom));

  // The first chapter has no Prev link. With two closing body tags, the bottom bar must go before
  // the last one, or it would land in the middle of the text.
  p = epubChapter("<html><body><p>1</p></body><p>2</p></body></html>", base, book, "OEBPS/ch1.xhtml");
  EXPECT_EQ(p.find("Prev"), std::string::npos);
  EXPECT_NE(p.find("part 1 of 10"), std::string::npos);
  EXPECT_NE(p.find("<p>2</p>" + bottom), std::string::npos) << "bottom bar before the last closing body tag";
  EXPECT_EQ(p.rfind("<meta name=\"viewport\"", 0), 0u) << "no head: style in front";
  EXPECT_EQ(p.find("<meta charset"), std::string::npos);

  // The last of ten chapters has no Next link. Without a body tag to hang things on, the top bar
  // goes before the text and the scripts are appended at the end.
  p = epubChapter("<p>No body at all", base, book, "OEBPS/ch10.xhtml");
  EXPECT_EQ(p.find("Next &rsaquo;"), std::string::npos);
  EXPECT_NE(p.find("&lsaquo; Prev"), std::string::npos);
  // The distance from the last script tag to the end equals the tag's own length, so nothing
  // follows it.
  EXPECT_EQ(p.size() - p.rfind(tail), tail.size()) << "scripts at the very end";
  EXPECT_LT(p.find(bar), p.find("<p>No body"));

  // Outside the spine: no part label, Next goes to the first chapter.
  p = epubChapter("<body></body>", base, book, "OEBPS/notes.xhtml");
  EXPECT_EQ(p.find("part "), std::string::npos);
  EXPECT_EQ(p.find("Prev"), std::string::npos);
  EXPECT_NE(p.find("href=\"/lib/Books/ten.epub/OEBPS/ch1.xhtml\">Next &rsaquo;</a>"), std::string::npos);
}

TEST(EpubTest, ContentsPage) {
  EpubBook book = tenChapters();
  const std::string base = "/lib/Books/ten%20tales.epub";
  std::string p = epubContents(base, book);
  // The title appears in the page title, the heading and the bar, and has to be escaped in each
  // place.
  EXPECT_NE(p.find("<title>Ten &lt;&amp;&gt; Tales</title>"), std::string::npos);
  EXPECT_NE(p.find("<h1>Ten &lt;&amp;&gt; Tales</h1>"), std::string::npos);
  EXPECT_NE(p.find("<span class=\"t\">Ten &lt;&amp;&gt; Tales</span>"), std::string::npos);
  EXPECT_NE(p.find("href=\"/lib/Books/ten%20tales.epub/OEBPS/ch1.xhtml\">Start reading</a>"), std::string::npos);
  // The browser keeps the reading place under a key built from the book's address, still
  // percent-encoded, so each address has a place of its own.
  EXPECT_NE(p.find("localStorage.getItem(\"ka-book:/lib/Books/ten%20tales.epub\")"), std::string::npos);
  EXPECT_NE(p.find("href=\"/lib/Books/ten%20tales.epub?raw=1\">save the e-book file</a>."), std::string::npos);
  EXPECT_EQ(p.find("<h2>Contents</h2>"), std::string::npos) << "no contents list without entries";

  book.TOC = {{"Only one", "OEBPS/ch1.xhtml", 0}};
  EXPECT_EQ(epubContents(base, book).find("ol class=\"toc\""), std::string::npos) << "one entry shows no list";
  // A second entry makes the list appear. Depth 2 gives 40px of indent, and the space in the file
  // name is escaped in the link while the fragment is kept.
  book.TOC.push_back({"A <deep> one", "OEBPS/ch 2.xhtml#p", 2});
  p = epubContents(base, book);
  EXPECT_NE(p.find("<li style=\"padding-left:40px\"><a href=\"/lib/Books/ten%20tales.epub/OEBPS/ch%202.xhtml#p\">"
                   "A &lt;deep&gt; one</a></li>"),
            std::string::npos);

  // Without a title the heading falls back to the last part of the address, with its escapes left
  // in.
  book.Title.clear();
  EXPECT_NE(epubContents(base, book).find("<h1>ten%20tales.epub</h1>"), std::string::npos);
}

// ---- Through the real program ---------------------------------------------

// Writes a zip of entries (stored or deflated) to path.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  // ZIP_TRUNCATE discards an existing archive, so the same path can be written again with new
  // contents.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the
    // entries must stay alive and unchanged until then; they do, as the loop refers to the
    // caller's vector and doesn't copy.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  // Compression and writing happen here, so a full disk or a bad source shows up at this call and
  // not at zip_file_add.
  ASSERT_EQ(zip_close(z), 0);
}

// Runs one program over one folder of sample books for the whole suite, since building them, the
// 70 MiB chapter above all, is too slow to repeat for each test. Tests share that state: a test
// that needs a different book writes a file under a new name and leaves the others as they are.
class EpubProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    root_ = dir_->path();
    fs::create_directories(root_ + "/Books");
    fs::copy_file(std::string(FERNHOLD_SOURCE_DIR) + "/demo/Books/A Kitchen Garden in Four Seasons.epub",
                  root_ + "/Books/Garden.epub");
    // Besides two ordinary chapters, this holds entries whose names climb out of the archive or
    // begin with a slash; the zip stores such names as given. The picture is 8 bytes of signature
    // and 100000 of filler, 100008 in all, a size a later test checks.
    std::vector<std::pair<std::string, std::string>> two = {
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml", kContainer},
        {"OEBPS/content.opf", package(2, "Two",
                                      R"(<item id="p" href="pic.png" media-type="image/png"/>)"
                                      R"(<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>)")},
        {"OEBPS/toc.ncx",
         R"(<ncx><navMap><navPoint><navLabel><text>Chapter One</text></navLabel><content src="ch01.xhtml"/>)"
         R"(</navPoint><navPoint><navLabel><text>Chapter Two</text></navLabel>)"
         R"(<content src="ch02.xhtml#start"/></navPoint></navMap></ncx>)"},
        {"../secret.xhtml", "<p>outside</p>"},
        {"/abs.xhtml", "<p>absolute</p>"},
        {"OEBPS/ch01.xhtml", "<html><head></head><body><p>First chapter.</p></body></html>"},
        {"OEBPS/ch02.xhtml", "<html><head></head><body><p>Second chapter.</p></body></html>"},
        {"OEBPS/pic.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100000, 'p')},
    };
    writeZip(root_ + "/Books/Two.epub", two);
    writeZip(root_ + "/Books/CAPS.EPUB", two);
    test::TempDir* d = dir_;
    // Starts with the signature of a zip entry, but nothing after it forms an archive.
    d->write("Books/Damaged.epub", "PK\x03\x04 not really a zip");
    // A sound zip whose container points at a package that isn't in it, which must give a
    // different message from a damaged file.
    writeZip(root_ + "/Books/NoPackage.epub", {{"META-INF/container.xml", kContainer}});
    // A chapter that inflates to 70 MiB from a few kilobytes.
    std::vector<std::pair<std::string, std::string>> big = two;
    for (auto& [name, data] : big)
      if (name == "OEBPS/ch01.xhtml") data = "<html><body>" + std::string(70u << 20, ' ') + "</body></html>";
    writeZip(root_ + "/Books/Big.epub", big);
    // The ending merely begins with .epub, so this has to be served as an ordinary file.
    d->write("Books/Notes.epubx", "plain file");
    // Started after the books are written, so they are all in place before the first request.
    program_ = new test::Program(test::fernholdPath(), test::libraryArgs(root_, test::unusedPort()));
    port_ = program_->port();
  }
  static void TearDownTestSuite() {
    // The program goes first, so that it isn't still running over a folder being deleted.
    delete program_;
    delete dir_;
  }
  // A fatal failure in SetUp keeps the test body from running, so a program that didn't start is
  // reported with its own error output and no requests are made to a bad port.
  void SetUp() override { ASSERT_GT(port_, 0) << program_->err(); }

  static test::TempDir* dir_;
  static std::string root_;
  static test::Program* program_;
  static int port_;
};

test::TempDir* EpubProgramTest::dir_;
std::string EpubProgramTest::root_;
test::Program* EpubProgramTest::program_;
int EpubProgramTest::port_;

TEST_F(EpubProgramTest, ThePandocBookIsValidAndReads) {
  // Other tools accept the book the reader is tested on.
  std::string cmd = "java -jar /usr/share/java/epubcheck.jar '" + root_ + "/Books/Garden.epub' >/dev/null 2>&1";
  // The quotes keep the shell from splitting the path. A zero result needs both a working java
  // with the checker's jar at this place and a book without errors.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "epubcheck finds the demo book invalid";

  test::Reply r = test::get(port_, "/lib/Books/Garden.epub");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "/lib/Books/Garden.epub/");
  r = test::get(port_, "/lib/Books/Garden.epub/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_NE(r.body.find("<h1>A Kitchen Garden in Four Seasons</h1>"), std::string::npos);
  EXPECT_NE(r.body.find("<p class=\"by\">The Fernhold Household Library</p>"), std::string::npos);
  EXPECT_NE(r.body.find(">Spring</a>"), std::string::npos);
  EXPECT_NE(r.body.find(">Frost</a>"), std::string::npos);

  r = test::get(port_, "/lib/Books/Garden.epub/EPUB/text/ch001.xhtml");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Before You Dig"), std::string::npos);
  // The numbering follows the spine, not the file name: ch001.xhtml is the third entry, after two
  // other pages.
  EXPECT_NE(r.body.find("part 3 of 6"), std::string::npos);
  r = test::get(port_, "/lib/Books/Garden.epub/EPUB/media/file0.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "image/png");
  // Files inside the book may be cached for a day, 86400 seconds, while the contents page above
  // asks to be checked again each time.
  EXPECT_EQ(r.header("cache-control"), "max-age=86400");
  // Skips the first byte of a PNG file, which isn't a letter.
  EXPECT_EQ(r.body.substr(1, 3), "PNG");
  r = test::get(port_, "/lib/Books/Garden.epub/EPUB/styles/stylesheet1.css");
  EXPECT_EQ(r.header("content-type"), "text/css; charset=utf-8");
}

TEST_F(EpubProgramTest, AddressesReachTheRightThing) {
  const std::string raw = *readFile(root_ + "/Books/Two.epub");
  // Entry names are matched by exact case, so "oebps" isn't found, while the book's own ending may
  // be in capitals. The escaped slashes are decoded before cleaning: "Two.epub/../../etc/passwd"
  // loses Two.epub and Books and becomes /lib/etc/passwd, still under /lib.
  struct {
    const char* target;
    int status;
    const char* has;  // in the body
  } cases[] = {
      {"/lib/Books/Two.epub/OEBPS/ch01.xhtml", 200, "First chapter."},
      // Unclean paths are sent to their clean form first.
      {"/lib/Books/Two.epub/OEBPS/../OEBPS/ch02.xhtml", 301, "\"/lib/Books/Two.epub/OEBPS/ch02.xhtml\""},
      {"/lib/Books/Two.epub//OEBPS/ch01.xhtml", 301, "\"/lib/Books/Two.epub/OEBPS/ch01.xhtml\""},
      {"/lib/Books/Two.epub/..%2F..%2Fetc%2Fpasswd", 301, "\"/lib/etc/passwd\""},
      {"/lib/Books/Two.epub/oebps/ch01.xhtml", 404, "404 page not found"},
      {"/lib/Books/Two.epub/OEBPS/nothere.xhtml", 404, "404 page not found"},
      {"/lib/Books/Two.epub/OEBPS/ch01.xhtml%00", 404, "404 page not found"},
      {"/lib/Books/Nothere.epub/", 404, "404 page not found"},
      {"/lib/Books/Damaged.epub/", 500,
       "This e-book file is damaged or not finished downloading. Run the installer again to fetch it.\n"},
      {"/lib/Books/NoPackage.epub/", 500, "Couldn't read this e-book: OEBPS/content.opf is missing\n"},
      {"/lib/Books/Notes.epubx", 200, "plain file"},
      {"/lib/Books/CAPS.EPUB/OEBPS/ch01.xhtml", 200, "First chapter."},
  };
  for (const auto& c : cases) {
    // The redirects are checked as answers in themselves: a 301 has the clean address in its body.
    test::Reply r = test::get(port_, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_NE(r.body.find(c.has), std::string::npos) << c.target << ": " << r.body.substr(0, 200);
  }
  // The bare file, however the name is written. (Each against its own
  // file: the two were zipped a moment apart, and a zip holds the time.)
  const struct {
    const char* target;
    std::string file;
  } bare[] = {{"/lib/Books/Two.epub?raw=1", raw}, {"/lib/Books/CAPS.EPUB?raw=yes", *readFile(root_ + "/Books/CAPS.EPUB")}};
  for (const auto& b : bare) {
    test::Reply r = test::get(port_, b.target);
    EXPECT_EQ(r.status, 200) << b.target;
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print two whole binary files.
    EXPECT_TRUE(r.body == b.file) << b.target;
    EXPECT_EQ(r.header("content-type"), "application/epub+zip") << b.target;
  }
}

// Two.epub's entry inner asked for directly, below the server's own path cleaning.
http::InMemoryReply readInner(const std::string& root, const std::string& inner) {
  // Hands inner to serveEpub exactly as given. Through the real program an address with ".." in it
  // would be answered with a redirect and never get this far.
  struct Reader : http::Handler {
    std::string root, inner;
    void serve(http::ResponseWriter& w, http::Request& r) override { serveEpub(w, r, root, "Books/Two.epub", inner); }
  } reader;
  reader.root = root;
  reader.inner = inner;
  http::Request r;
  r.method = "GET";
  r.path = "/lib/Books/Two.epub/" + inner;
  return http::serveInMemory(reader, r, 1 << 20);
}

// Below the server's own path cleaning, the reader cleans inner names too.
TEST_F(EpubProgramTest, InnerNamesAreCleanedBeforeTheExactMatch) {
  // Cleaning treats the archive as the top: a leading slash is dropped and ".." can't climb above
  // it, so all three names come down to OEBPS/ch01.xhtml.
  for (const char* inner : {"OEBPS/../OEBPS/ch01.xhtml", "/OEBPS/ch01.xhtml", "../../OEBPS/ch01.xhtml"}) {
    http::InMemoryReply reply = readInner(root_, inner);
    EXPECT_EQ(reply.status, 200) << inner;
    EXPECT_NE(reply.body.find("First chapter."), std::string::npos) << inner;
  }
}

// Entries whose names climb or start at the top are never reached: names
// from requests are cleaned before the exact match.
TEST_F(EpubProgramTest, OddEntryNamesAreOutOfReach) {
  // The first and last clean to "secret.xhtml" and the middle one to "abs.xhtml". The archive has
  // only "../secret.xhtml" and "/abs.xhtml", so the exact match finds nothing.
  for (const char* inner : {"../secret.xhtml", "/abs.xhtml", "OEBPS/../../secret.xhtml"})
    EXPECT_EQ(readInner(root_, inner).status, 404) << inner;
  // The EPUB 2 contents file gives the contents list.
  test::Reply r = test::get(port_, "/lib/Books/Two.epub/");
  EXPECT_NE(r.body.find("<a href=\"/lib/Books/Two.epub/OEBPS/ch02.xhtml#start\">Chapter Two</a>"), std::string::npos);
}

// A zip entry that says it is small but inflates far past the caps.
TEST_F(EpubProgramTest, AnEntryThatLiesAboutItsSize) {
  const std::string path = root_ + "/Books/Bomb.epub";
  // 40 MiB of spaces deflates to a small fraction of that, so the file on disk stays little.
  const std::string bomb = "<container><rootfiles>" + std::string(40u << 20, ' ') + "</rootfiles></container>";
  writeZip(path, {{"META-INF/container.xml", bomb}});
  std::string bytes = *readFile(path);
  // The sizes in the entry's local and central headers claim 100 bytes.
  for (size_t at = 0; (at = bytes.find("PK", at)) != std::string::npos; at += 2) {
    // In a local header the uncompressed size is at offset 22, in a central one at offset 24, both
    // little-endian, so 64 00 00 00 in hex is 100. The strings need an explicit length because
    // they contain zero bytes. The compressed sizes stay true, so the data can still be found.
    if (bytes.compare(at, 4, std::string("PK\x03\x04", 4)) == 0)
      bytes.replace(at + 22, 4, std::string("\x64\0\0\0", 4));
    if (bytes.compare(at, 4, std::string("PK\x01\x02", 4)) == 0)
      bytes.replace(at + 24, 4, std::string("\x64\0\0\0", 4));
  }
  ASSERT_TRUE(writeFile(path, bytes));
  test::Reply r = test::get(port_, "/lib/Books/Bomb.epub/");
  EXPECT_EQ(r.status, 500);
  // Only the start of the message is fixed; the reason after it may vary.
  EXPECT_EQ(r.body.rfind("Couldn't read this e-book: ", 0), 0u) << r.body;
}

TEST_F(EpubProgramTest, BoundedReadsAndANewFileIsReadAgain) {
  // A chapter inflating past 64 MiB is cut there.
  test::Reply r = test::get(port_, "/lib/Books/Big.epub/OEBPS/ch01.xhtml");
  EXPECT_EQ(r.status, 200);
  // The cut is at 67108864 bytes of chapter, and the extra 8192 leave room for the bars, style and
  // scripts added around it. The lower bound that follows makes sure the chapter is shortened and
  // not dropped.
  EXPECT_LE(r.body.size(), (64u << 20) + 8192);
  EXPECT_GT(r.body.size(), 60u << 20);
  r = test::get(port_, "/lib/Books/Two.epub/OEBPS/pic.png");
  // The picture arrives whole: 8 plus 100000 bytes.
  EXPECT_EQ(r.body.size(), 100008u);

  const std::string path = root_ + "/Books/Changing.epub";
  writeZip(path, {{"META-INF/container.xml", kContainer},
                  {"OEBPS/content.opf", package(1, "Before")},
                  {"OEBPS/ch01.xhtml", "<p>x</p>"}});
  // This first request makes the program read the book, so that the next one shows whether an old
  // description is reused.
  r = test::get(port_, "/lib/Books/Changing.epub/");
  EXPECT_NE(r.body.find("<h1>Before</h1>"), std::string::npos);
  writeZip(path, {{"META-INF/container.xml", kContainer},
                  {"OEBPS/content.opf", package(1, "Changed")},
                  {"OEBPS/ch01.xhtml", "<p>x</p>"}});
  // Both versions may be written within the same moment, so the modification time is set to a
  // fixed value far from the current one. UTIME_OMIT leaves the access time alone. Without this
  // the change might not show in the file's time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  r = test::get(port_, "/lib/Books/Changing.epub/");
  EXPECT_NE(r.body.find("<h1>Changed</h1>"), std::string::npos);
}

}  // namespace
}  // namespace fh::ebooks
