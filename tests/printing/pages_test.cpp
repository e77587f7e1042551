// The print button on pages, the words and pictures of book pages, and the
// PDF.js files: the pieces alone, then through the real program with the
// real pdftoppm.
#include "printing/pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>

#include "http/reply.h"
#include "search/index.h"
#include "support/http_client.h"
#include "support/program.h"
#include "util/files.h"

namespace fh::printing {
namespace {

namespace fs = std::filesystem;
// Held as a std::string so the expected pages below can be built with +. The Range request further
// down relies on this tag being 39 bytes long.
const std::string kTag(kPrintTag);

// The tag goes in front of the last closing body tag, whatever its letter case: in the third case
// the first </body> is passed over and </BODY> is used. A page without one gets the tag at its
// end, so an empty page becomes the tag alone. A page whose library-print meta says off comes back
// unchanged.
TEST(PagesTest, TheButtonGoesBeforeTheLastClosingBody) {
  struct {
    const char* page;
    std::string want;
  } cases[] = {
      {"<html><body><p>x</p></body></html>", "<html><body><p>x</p>" + kTag + "</body></html>"},
      {"<p>no body tag", "<p>no body tag" + kTag},
      {"<body>a</body>b</BODY>c", "<body>a</body>b" + kTag + "</BODY>c"},
      {"", kTag},
      {"<meta name=\"library-print\" content=\"off\"><body></body>",
       "<meta name=\"library-print\" content=\"off\"><body></body>"},
  };
  for (const auto& c : cases) EXPECT_EQ(withPrintButton(c.page), c.want) << c.page;
}

// A page of W x H whose pixel (x, y) is (x + 3y) mod 251, so every piece
// shows where it came from.
pictures::GrayImage pattern(int W, int H) {
  // Values stop at 250, so a pixel of 255 can only be white filling added by cutPage, never part
  // of the pattern. Pixel (0, 30) is 90 and pixel (50, 30) is 140.
  pictures::GrayImage g;
  g.width = W;
  g.height = H;
  // Rows are the outer loop because px holds the picture row by row, which is how row(y)[x] finds
  // a pixel.
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) g.px.push_back(static_cast<uint8_t>((x + 3 * y) % 251));
  return g;
}

// The width is odd on purpose, so that the two ways of halving it can be told apart: tiles split
// 101 into 50 and 51, strips into 51 and 50.
TEST(PagesTest, PiecesAndStrips) {
  const auto page = pattern(101, 90);
  // cols 2, rows 3: tiles run down each column, then across.
  for (int tile = 0; tile < 6; tile++) {
    // The numbers after the page are strips, cols, rows and tile. Tile 4 of 2 x 3 is column 4 / 3
    // = 1 and row 4 % 3 = 1, so it starts at (50, 30) and its first pixel is 140.
    auto piece = cutPage(page, 0, 2, 3, tile);
    ASSERT_TRUE(piece) << tile;
    const int col = tile / 3, row = tile % 3;
    const int x0 = 101 * col / 2, y0 = 90 * row / 3;
    // The width is the difference of two rounded-down edges, so neighbouring tiles meet without a
    // gap or an overlap: 50 - 0 for the left column, 101 - 50 = 51 for the right.
    EXPECT_EQ(piece->width, 101 * (col + 1) / 2 - x0) << tile;
    EXPECT_EQ(piece->height, 30) << tile;
    EXPECT_EQ(piece->px[0], page.row(y0)[x0]) << tile;
  }
  // This pins the numbering order without the formula above: tile 1 lies below tile 0 and starts
  // with 90. Numbered across first, it would start at (50, 0) with 50.
  auto middleLeft = cutPage(page, 0, 2, 3, 1);
  EXPECT_EQ(middleLeft->px[0], page.row(30)[0]);
  // Six tiles are numbered 0 to 5, so 6 is the first number past the end.
  for (int bad : {6, -1, 100}) {
    auto r = cutPage(page, 0, 2, 3, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "no such piece");
  }
  // Odd values fall back: cols 9 means the strips' count, rows 0 means one.
  EXPECT_TRUE(cutPage(page, 3, 9, 0, 2));
  // Three columns and one row leave tiles 0 to 2, so 3 must be refused.
  EXPECT_FALSE(cutPage(page, 3, 9, 0, 3));

  // Two strips side by side become one column with 12 white rows between.
  auto strips = cutPage(page, 2, 0, 0, std::nullopt);
  ASSERT_TRUE(strips);
  EXPECT_EQ(strips->width, 51);
  // Each strip takes 90 rows and the gap 12, with no gap after the last strip: 192 rows. The
  // second strip therefore starts at row 102.
  EXPECT_EQ(strips->height, (90 + 12) * 2 - 12);
  EXPECT_EQ(strips->row(0)[50], page.row(0)[50]);
  EXPECT_EQ(strips->row(90)[0], 255);
  EXPECT_EQ(strips->row(102)[0], page.row(0)[51]);
  // The first strip holds columns 0 to 50 and the second only 51 to 100, so the last pixel of its
  // rows has to be filled with white.
  EXPECT_EQ(strips->row(102)[50], 255) << "the last strip is narrower";
  // A strips value of 7 with no tile asked for leaves the page uncut.
  auto whole = cutPage(page, 7, 0, 0, std::nullopt);
  EXPECT_EQ(whole->px, page.px);
}

// The page-text reply for a query, from an index held in memory.
http::InMemoryReply pageText(const search::Index& idx, const std::string& query) {
  // A local handler that lets the free function handlePageText run without a server. It only
  // borrows the index, which must live until the reply is made.
  struct H : http::Handler {
    const search::Index* idx;
    void serve(http::ResponseWriter& w, http::Request& r) override { handlePageText(idx, w, r); }
  } h;
  h.idx = &idx;
  http::Request r;
  r.method = "GET";
  r.path = "/api/pagetext";
  // The query is passed still percent-encoded, so decoding it is part of what the tests cover.
  r.rawQuery = query;
  return http::serveInMemory(h, r, 1 << 20);
}

TEST(PagesTest, PageTextFromTheIndex) {
  // A chunk names its document by position in this list, so the book under test is document 1.
  // Document 0 has a passage on page 3 too, which must not show up in the reply.
  std::vector<search::Doc> docs = {{"Other", "Books/other.pdf", "Books", "PDF", 0},
                                   {"Field Guide", "Books/Field Guide.pdf", "Books", "PDF", 0}};
  std::string words;
  // Every word gets a space in front, which substr(1) drops again for the first one.
  for (int i = 1; i <= 30; i++) words += " w" + std::to_string(i);
  std::vector<search::Chunk> chunks = {
      {0, 3, "not this book", ""},
      {1, 1, "Field Guide. A guide to fields. In folder Books.", ""},
      {1, 1, "one two three", ""},
      {1, 3, words.substr(1), ""},
      // The next passage of page 3 repeats the last 10 words.
      {1, 3, "w21 w22 w23 w24 w25 w26 w27 w28 w29 w30 w31 w32", ""},
      {1, 25, "far page", ""},
  };
  const search::Index idx = search::buildIndex(docs, chunks);

  // Decoding the query once turns %2520 into %20, so the handler receives a link,
  // /lib/Books/Field%20Guide.pdf, and still has to match it to the plain path in the index.
  auto r = pageText(idx, "path=%2Flib%2FBooks%2FField%2520Guide.pdf&page=3&to=100");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = boost::json::parse(r.body).as_object();
  EXPECT_EQ(v.at("title"), "Field Guide");
  // The count is the highest page that has a passage, not the number of passages.
  EXPECT_EQ(v.at("count"), 25);
  auto& pages = v.at("pages").as_array();
  // One reply holds at most 20 pages: asked for 3 to 100 of a book ending at 25, it stops at 22.
  ASSERT_EQ(pages.size(), 20u);
  EXPECT_EQ(pages.front().at("page"), 3);
  EXPECT_EQ(pages.back().at("page"), 22);
  // The second passage starts with w21 to w30, which already end the first, so only w31 and w32
  // are added.
  EXPECT_EQ(v.at("text").as_string(), words.substr(1) + " w31 w32");
  // Page 4 has no passage but is still listed, with empty text, so positions in the list keep
  // matching page numbers.
  EXPECT_EQ(pages[1].at("text"), "");

  r = pageText(idx, "path=Books/Field%20Guide.pdf&page=1&to=0");
  // Assigning v ends the life of the array that the reference pages points to, so the list is
  // fetched anew below.
  v = boost::json::parse(r.body).as_object();
  // An end before the first page gives just that first page.
  ASSERT_EQ(v.at("pages").as_array().size(), 1u);
  EXPECT_EQ(v.at("text"), "one two three") << "the index's heading passage is left out";

  // A bad or missing page number, an unknown book and a missing path all get the same answer.
  for (const char* bad : {"path=Books/Field%20Guide.pdf&page=0", "path=Books/Field%20Guide.pdf&page=-2",
                          "path=Books/Field%20Guide.pdf&page=x", "path=Books/Field%20Guide.pdf",
                          "path=Books/none.pdf&page=1", "page=1"}) {
    r = pageText(idx, bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "page not found\n") << bad;
  }
}

// ---- Through the real program ---------------------------------------------

class PagesProgramTest : public ::testing::Test {
 protected:
  // One library and one running program serve the whole suite. The tests only read from them, so
  // their order doesn't matter.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    root_ = dir_->path() + "/lib";
    const std::string demo = std::string(FERNHOLD_SOURCE_DIR) + "/demo";
    fs::create_directories(root_ + "/Books");
    fs::copy_file(demo + "/Books/Home Safety Handbook.pdf", root_ + "/Books/Handbook.pdf");
    dir_->write("lib/Books/Damaged.pdf", "%PDF-1.4\nnot really a book\n");
    dir_->write("lib/Guides/page.HTML", "<html><body><p>Guide</p></body></html>");
    dir_->write("lib/Guides/off.html", "<meta name=\"library-print\" content=\"off\"><body></body>");
    dir_->write("lib/Guides/big.html", "<body>" + std::string(40u << 20, 'x') + "</body>");
    dir_->write("outside.html", "<body>outside</body>");
    // The link's name lies inside the library but its target outside it, so the request is refused
    // only if the server looks at where the link leads.
    fs::create_symlink(dir_->path() + "/outside.html", root_ + "/Guides/link-out.html");
    // The two copies of pdf.min.mjs differ in content, so the reply shows which folder won. The
    // worker exists only in the second folder, and other.js is there to be refused although it
    // exists.
    dir_->write("lib/pdfjs/pdf.min.mjs", "export const fromRoot = 1;");
    dir_->write("lib/AI-Offline/Fernhold/pdfjs/pdf.min.mjs", "export const fromFernhold = 1;");
    dir_->write("lib/AI-Offline/Fernhold/pdfjs/pdf.worker.min.mjs", "export const worker = 1;");
    dir_->write("lib/AI-Offline/Fernhold/pdfjs/other.js", "no");
    program_ = new test::Program(test::fernholdPath(), test::libraryArgs(root_, test::unusedPort()));
    port_ = program_->port();
  }
  static void TearDownTestSuite() {
    // The program goes first because it is still serving files from the directory that the next
    // line deletes.
    delete program_;
    delete dir_;
  }
  // A failed ASSERT here skips the test body, so a program that did not start is reported with its
  // error output and not as a row of failed requests.
  void SetUp() override { ASSERT_GT(port_, 0) << program_->err(); }

  static test::TempDir* dir_;
  static std::string root_;
  static test::Program* program_;
  static int port_;
};

test::TempDir* PagesProgramTest::dir_;
std::string PagesProgramTest::root_;
test::Program* PagesProgramTest::program_;
int PagesProgramTest::port_;

TEST_F(PagesProgramTest, HtmlPagesGetTheButtonAndKeepTheirValidators) {
  test::Reply r = test::get(port_, "/lib/Guides/page.HTML");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html><body><p>Guide</p>" + kTag + "</body></html>");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_FALSE(r.header("last-modified").empty());
  // Ranges and conditional requests apply to the bytes sent.
  const std::string etag = r.header("etag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(test::get(port_, "/lib/Guides/page.HTML", "If-None-Match: " + etag + "\r\n").status, 304);
  // The text before the tag is 24 bytes long, so bytes 24 to 62 are exactly the 39 bytes of the
  // tag. A range counted on the file on disk would return other bytes.
  test::Reply part = test::get(port_, "/lib/Guides/page.HTML", "Range: bytes=24-62\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, kTag);

  struct {
    const char* target;
    const char* want;  // the whole body
  } bare[] = {
      {"/lib/Guides/page.HTML?raw=1", "<html><body><p>Guide</p></body></html>"},
      {"/lib/Guides/off.html", "<meta name=\"library-print\" content=\"off\"><body></body>"},
  };
  for (const auto& c : bare) EXPECT_EQ(test::get(port_, c.target).body, c.want) << c.target;
  r = test::get(port_, "/lib/Guides/big.html");
  EXPECT_EQ(r.status, 200);
  // The 13 extra bytes are <body> and </body>, 6 + 7; an added tag would make the body longer.
  EXPECT_EQ(r.body.size(), (40u << 20) + 13) << "a page over 32 MiB is served as it is";
  EXPECT_EQ(test::get(port_, "/lib/Guides/link-out.html").status, 404) << "no way out of the library";
  EXPECT_EQ(test::get(port_, "/lib/Guides/none.html").status, 404);
}

TEST_F(PagesProgramTest, ThePrintScriptAndPdfjs) {
  test::Reply r = test::get(port_, "/print.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_NE(r.body.find("kaPrint"), std::string::npos);

  // The first of the folders that has the file: here the index folder's
  // parent (the library's top) comes before the drive's Fernhold folder.
  r = test::get(port_, "/pdfjs/pdf.min.mjs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "export const fromRoot = 1;");
  EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "max-age=86400");
  EXPECT_EQ(test::get(port_, "/pdfjs/pdf.worker.min.mjs").body, "export const worker = 1;");
  EXPECT_EQ(test::get(port_, "/pdfjs/pdf.worker.min.mjs", "Range: bytes=0-5\r\n").body, "export");
  // The first name exists in a served folder, so only an answer by fixed names can refuse it; the
  // others are the bare folder and a path below it.
  for (const char* missing : {"/pdfjs/other.js", "/pdfjs/", "/pdfjs/x/pdf.min.mjs"}) {
    r = test::get(port_, missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, "404 page not found\n") << missing;
  }
}

TEST_F(PagesProgramTest, BookPagesAsPictures) {
  const std::string book = "/api/pagepicture?path=%2Flib%2FBooks%2FHandbook.pdf";
  test::Reply whole = test::get(port_, book + "&page=1");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.header("content-type"), "image/png");
  EXPECT_EQ(whole.header("cache-control"), "no-store");
  auto page = pictures::decodeGray(whole.body, 1 << 26);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->width, 850) << "one column: 100 dots per inch of a letter page";

  auto strips = pictures::decodeGray(test::get(port_, book + "&page=1&strips=2").body, 1 << 26);
  ASSERT_TRUE(strips);
  EXPECT_EQ(strips->width, 850) << "two strips at 200 dots per inch: half of 1700";
  EXPECT_EQ(strips->height, 2200 * 2 + 12);

  // Three columns are drawn at 300 dots per inch, 2550 x 3300. Tile 5 is column 5 / 2 = 2 and row
  // 1, so it spans 1700 to 2550 and the lower 1650 rows.
  auto piece = pictures::decodeGray(test::get(port_, book + "&page=2&cols=3&rows=2&tile=5").body, 1 << 26);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->width, 2550 - 2550 * 2 / 3);
  EXPECT_EQ(piece->height, 1650);

  struct {
    std::string query;
    int status;
    const char* body;
  } bad[] = {
      {book + "&page=2&cols=3&rows=2&tile=6", 400, "no such piece\n"},
      {book + "&page=0", 400, "not a book page\n"},
      {book + "&page=-1", 400, "not a book page\n"},
      {book + "&page=x", 400, "not a book page\n"},
      {"/api/pagepicture?path=Guides/page.HTML&page=1", 400, "not a book page\n"},
      {"/api/pagepicture?path=..%2F..%2Fnone.pdf&page=1", 404, "this book is not on the drive\n"},
      {"/api/pagepicture?path=Books/Damaged.pdf&page=1", 500, "could not draw that page\n"},
      {book + "&page=99", 500, "could not draw that page\n"},
  };
  // The status tells the causes apart: 400 for a request that makes no sense, 404 for a book that
  // isn't there, 500 when drawing fails. Page 99 is a valid number, so it fails only at the
  // drawing, like the damaged book.
  for (const auto& c : bad) {
    test::Reply r = test::get(port_, c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

TEST(PagePicturesTest, APageIsDrawnOnceForAllItsPieces) {
  test::TempDir dir;
  fs::copy_file(std::string(FERNHOLD_SOURCE_DIR) + "/demo/Books/Home Safety Handbook.pdf", dir.path() + "/b.pdf");
  // One object takes all four requests, since the drawn page is kept in it between them.
  PagePictures pictures(dir.path());
  std::vector<size_t> sizes;
  for (int tile = 0; tile < 4; tile++) {
    http::Request r;
    r.method = "GET";
    r.path = "/api/pagepicture";
    r.rawQuery = "path=b.pdf&page=1&cols=2&rows=2&tile=" + std::to_string(tile);
    struct H : http::Handler {
      PagePictures* p;
      void serve(http::ResponseWriter& w, http::Request& r) override { p->handle(w, r); }
    } h;
    h.p = &pictures;
    auto reply = http::serveInMemory(h, r, 1 << 26);
    EXPECT_EQ(reply.status, 200) << reply.body;
    sizes.push_back(reply.body.size());
  }
  EXPECT_EQ(pictures.drawings(), 1);
  Cancel cancelled;
  cancelled.cancel();
  // Page 2 has not been drawn yet, so no kept page can answer, and the call has to fail because it
  // was cancelled beforehand.
  EXPECT_FALSE(pictures.drawnPage(cancelled, "/usr/bin/pdftoppm", dir.path() + "/b.pdf", 2, 100));
}

TEST(PagePicturesTest, WithoutPdftoppm) {
  test::TempDir dir;
  dir.write("lib/b.pdf", "%PDF");
  // The empty search path applies to the started program only. The book is just four bytes, yet
  // the answer is 501 and not the 500 of a failed drawing, so the missing tool is what gets
  // reported.
  test::Program p(test::fernholdPath(), test::libraryArgs(dir.path() + "/lib", test::unusedPort()),
                  {"PATH=/nonexistent"});
  int port = p.port();
  ASSERT_GT(port, 0) << p.err();
  test::Reply r = test::get(port, "/api/pagepicture?path=b.pdf&page=1");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body,
            "printing a book page as a picture needs the pdftoppm program (on Linux and the Pi: sudo apt install "
            "poppler-utils)\n");
}

}  // namespace
}  // namespace fh::printing
