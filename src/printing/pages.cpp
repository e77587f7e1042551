/*
 * Adds the print script's tag to HTML pages, serves that script and the PDF.js files, and gives a
 * book page as words or as a grey picture. Words are gathered from the index passages of one
 * document, in index order. A picture passes from the PDF through pdftoppm, the decoder, cutPage
 * and the PNG encoder. PagePictures keeps the last decoded page under one mutex, so further pieces
 * of that page need no new drawing. Bad numbers in a query become 0, which the handlers then
 * reject or replace by a default.
 */
#include "printing/pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include "assets/embedded.h"
#include "http/reply.h"
#include "http/static_files.h"
#include "platform/process.h"
#include "search/index.h"
#include "search/ranking.h"
#include "util/files.h"
#include "util/strings.h"

namespace fh::printing {

namespace {

constexpr uint64_t kMaxHTMLBytes = 33554432;          // pages bigger than this are served bare
constexpr uint64_t kMaxPagePixels = 80000000;         // a drawn page (A0 at 200 dpi fits)
constexpr size_t kMaxDrawnBytes = size_t{256} << 20;  // pdftoppm's output
constexpr auto kDrawLimit = std::chrono::seconds(60);
constexpr int kStripGap = 12;  // white rows between stacked strips

// A decimal number, or 0 when missing or not a number.
int number(const std::string& s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12" gives 12, but "12a", " 12", "+12" and a number too big
  // for an int give 0. A minus sign is accepted, so callers still check the range.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// The "path" parameter: "/lib/" taken off, then percent-decoded as a path.
std::string bookPath(const http::Request& r) {
  std::string p = r.queryValue("path");
  // The prefix is compared before decoding, so an escaped slash in it does not match. Text that
  // cannot be decoded is used as it came.
  if (p.rfind("/lib/", 0) == 0) p.erase(0, 5);
  auto decoded = http::percentDecode(p, false);
  return decoded ? *decoded : p;
}

}  // namespace

std::string withPrintButton(std::string_view page) {
  std::string out(page);
  if (page.find(kPrintOff) != std::string_view::npos) return out;
  // The last "</body>", letters in any case.
  constexpr std::string_view kEnd = "</body>";
  size_t at = std::string_view::npos;
  // The unsigned index is tested before it is decreased, so the first position tried is size - 7,
  // the last where the tag fits, and position 0 is still tried. A page shorter than the tag skips
  // the loop.
  for (size_t i = page.size() >= kEnd.size() ? page.size() - kEnd.size() + 1 : 0; i-- > 0;) {
    if (page[i] == '<' && iequals(page.substr(i, kEnd.size()), kEnd)) {
      at = i;
      break;
    }
  }
  out.insert(at == std::string_view::npos ? out.size() : at, kPrintTag);
  return out;
}

bool serveHTMLWithPrint(http::ResponseWriter& w, http::Request& r, const http::FileTree& tree,
                        const std::string& name) {
  http::OpenFailure why;
  auto f = tree.open(name, why);
  if (!f || f->info().isDir || f->info().size > kMaxHTMLBytes) return false;
  std::string bytes(f->head(static_cast<size_t>(f->info().size)));
  // A short read must not go out as a whole page. Up to here nothing is sent, so the caller can
  // still answer.
  if (bytes.size() != f->info().size) return false;
  std::string page = withPrintButton(bytes);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  http::serveBytes(w, r, name.substr(name.rfind('/') + 1), page, f->info().mtime);
  return true;
}

void handlePrintJS(http::ResponseWriter& w, http::Request& r) {
  static const std::string_view script = assets::find("print/print.js").value_or("");
  w.header().set("Content-Type", "text/javascript; charset=utf-8");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Content-Length", std::to_string(script.size()));
  w.writeHeader(200);
  if (r.method != "HEAD") w.write(script);
}

void handlePageText(const search::Index* index, http::ResponseWriter& w, http::Request& r) {
  const std::string path = bookPath(r);
  const int page = number(r.queryValue("page"));
  const int to = number(r.queryValue("to"));
  // At most 20 pages, and never fewer than one: page 5 with to 100 ends at 24, and with to missing
  // (0) ends at 5. The sum is made in 64 bits because page may be near the largest int.
  const int last = static_cast<int>(std::min<int64_t>(std::max(to, page), int64_t{page} + 19));
  const search::Doc* doc = nullptr;
  int d = 0;
  if (index) {
    // The position in Docs is kept as well as the document, since passages refer to their document
    // by that number.
    for (; d < static_cast<int>(index->Docs.size()); d++) {
      if (index->Docs[d].Path == path) {
        doc = &index->Docs[d];
        break;
      }
    }
  }
  if (!doc || page < 1) {
    http::writeError(w, 404, "page not found");
    return;
  }
  const std::string heading = doc->Title + ".";
  // Sized only after page < 1 was refused; last is never below page, so there is at least one
  // entry and words.front() below is valid. The views point into the index's own passage text.
  std::vector<std::vector<std::string_view>> words(static_cast<size_t>(last - page + 1));
  std::vector<std::vector<std::string_view>> lastChunk(words.size());  // the page's previous passage
  int count = 0;
  for (const search::Passage& c : index->Chunks) {
    if (c.D != d) continue;
    // Counted before the range check, so the reply's count is the highest page number of any
    // passage in the book, not just of the pages asked for.
    count = std::max(count, c.P);
    if (c.P < page || c.P > last) continue;
    // A passage that starts with the title and names its folder describes the book and is not text
    // of the page.
    if (c.T.rfind(heading, 0) == 0 && c.T.find(" In folder ") != std::string::npos) continue;
    std::vector<std::string_view> ws = fields(c.T);
    auto& into = words[static_cast<size_t>(c.P - page)];
    auto& prev = lastChunk[static_cast<size_t>(c.P - page)];
    // Consecutive passages of a page repeat a few words; they are kept once.
    size_t skip = into.empty() ? 0 : search::overlap(prev, ws);
    into.insert(into.end(), ws.begin() + static_cast<std::ptrdiff_t>(skip), ws.end());
    // Remembers the full passage, including the words skipped, because the next overlap is
    // measured against it. It is moved only after its words were copied.
    prev = std::move(ws);
  }
  auto joined = [](const std::vector<std::string_view>& ws) {
    std::string out;
    for (std::string_view x : ws) {
      if (!out.empty()) out += ' ';
      out += x;
    }
    return out;
  };
  boost::json::array pages;
  for (int p = page; p <= last; p++)
    pages.push_back(boost::json::object{{"page", p}, {"text", joined(words[static_cast<size_t>(p - page)])}});
  boost::json::object reply{{"title", doc->Title},
                            {"page", page},
                            {"text", joined(words.front())},
                            {"pages", std::move(pages)},
                            {"count", count}};
  http::writeJSON(w, reply);
}

void handlePDFJS(const std::vector<std::string>& folders, http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.path.substr(r.path.rfind('/') + 1);
  // Comparing the full path refuses deeper ones such as "/pdfjs/x/pdf.min.mjs", whose last part
  // alone would match.
  if (r.path != "/pdfjs/" + name || (name != "pdf.min.mjs" && name != "pdf.worker.min.mjs")) {
    http::writeError(w, 404, "404 page not found");
    return;
  }
  for (const std::string& folder : folders) {
    const std::string file = folder + "/" + name;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // Opening a folder read-only succeeds, so the file type is checked before this candidate is
    // accepted.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    w.header().set("Content-Type", "text/javascript; charset=utf-8");
    w.header().set("Cache-Control", "max-age=86400");
    http::serveOpenFile(w, r, name, fd);
    return;
  }
  http::writeError(w, 404, "404 page not found");
}

// ---- Page pictures ----------------------------------------------------------

Result<pictures::GrayImage> cutPage(const pictures::GrayImage& page, int strips, int cols, int rows,
                                    std::optional<int> tile) {
  const int n = strips >= 1 && strips <= 3 ? strips : 1;
  const int t = cols >= 1 && cols <= 4 ? cols : n;
  const int W = page.width, H = page.height;
  pictures::GrayImage out;
  if (tile) {
    const int v = rows >= 1 && rows <= 4 ? rows : 1;
    if (*tile < 0 || *tile >= t * v) return fail("no such piece");
    // Pieces are numbered down each column first: with 2 columns and 3 rows, tile 4 is column 1,
    // row 1.
    const int col = *tile / v, row = *tile % v;
    // Neighbouring pieces share the same rounded edge, so no dot is lost or doubled: width 100 in
    // 3 columns cuts at 0, 33, 66 and 100.
    const int x0 = static_cast<int>(int64_t{W} * col / t), x1 = static_cast<int>(int64_t{W} * (col + 1) / t);
    const int y0 = static_cast<int>(int64_t{H} * row / v), y1 = static_cast<int>(int64_t{H} * (row + 1) / v);
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.px.resize(static_cast<size_t>(out.width) * out.height);
    for (int y = y0; y < y1; y++)
      std::copy_n(page.row(y) + x0, out.width, out.px.begin() + static_cast<std::ptrdiff_t>(y - y0) * out.width);
    return out;
  }
  if (n == 1) return page;
  // Rounded up so the strips cover the full width: 1000 dots in 3 strips gives 334, 334 and 332.
  // White fill covers the narrower last strip and the gaps.
  const int sw = (W + n - 1) / n;
  out.width = sw;
  out.height = (H + kStripGap) * n - kStripGap;
  out.px.assign(static_cast<size_t>(out.width) * out.height, 255);
  for (int i = 0; i < n; i++) {
    const int x0 = i * sw, w = std::max(0, std::min(sw, W - x0));
    for (int y = 0; y < H; y++)
      std::copy_n(page.row(y) + x0, w,
                  out.px.begin() + static_cast<std::ptrdiff_t>(i * (H + kStripGap) + y) * out.width);
  }
  return out;
}

int PagePictures::drawings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return drawings_;
}

Result<pictures::GrayImage> PagePictures::drawnPage(const Cancel& cancel, const std::string& pdftoppm,
                                                    const std::string& file, int page, int dpi) {
  char key[64];
  std::snprintf(key, sizeof key, "|%d|%d", page, dpi);
  const std::string k = file + key;
  std::lock_guard<std::mutex> lock(mu_);
  // The key always contains "|", so the empty key_ at the start never matches. The caller gets a
  // copy made under the lock, which a later drawing cannot change.
  if (k == key_) return picture_;
  drawings_++;
  auto ran = platform::runWatched(
      pdftoppm,
      {"-f", std::to_string(page), "-l", std::to_string(page), "-r", std::to_string(dpi), "-gray", "-png", file},
      cancel, kMaxDrawnBytes);
  if (!ran || ran->status != 0 || ran->cancelled || ran->tooLong || ran->out.empty()) {
    if (ran && !ran->err.empty()) std::fprintf(stderr, "Page picture: %s", ran->err.c_str());
    return fail("could not draw that page");
  }
  auto picture = pictures::decodeGray(ran->out, kMaxPagePixels);
  if (!picture) return fail(picture.error());
  // Stored only after decoding succeeded, so a failed drawing leaves the earlier picture and its
  // key paired.
  key_ = k;
  picture_ = std::move(*picture);
  return picture_;
}

void PagePictures::handle(http::ResponseWriter& w, http::Request& r) {
  const std::string path = bookPath(r);
  const int page = number(r.queryValue("page"));
  const int strips = number(r.queryValue("strips"));
  const int cols = number(r.queryValue("cols"));
  const int rows = number(r.queryValue("rows"));
  // Kept optional because 0 is a valid tile. A tile that is not a plain number counts as absent
  // and gives the whole page or strips.
  std::optional<int> tile;
  if (auto t = r.query("tile")) {
    int v = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
    if (ec == std::errc() && end == t->data() + t->size() && !t->empty()) tile = v;
  }
  auto file = safeJoin(root_, path);
  if (!file || page < 1 || !iendsWith(*file, ".pdf")) {
    http::writeError(w, 400, "not a book page");
    return;
  }
  struct stat st;
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    http::writeError(w, 404, "this book is not on the drive");
    return;
  }
  const std::string pdftoppm = platform::lookPath("pdftoppm");
  if (pdftoppm.empty()) {
    http::writeError(w, 501,
                     "printing a book page as a picture needs the pdftoppm program (on Linux and the Pi: sudo apt "
                     "install poppler-utils)");
    return;
  }
  const int n = strips >= 1 && strips <= 3 ? strips : 1;
  const int t = cols >= 1 && cols <= 4 ? cols : n;
  // More columns mean each piece is enlarged more, so the page is drawn finer: 100 dpi for one,
  // 200 for two, 300 for three or four.
  const int dpi = t <= 2 ? t * 100 : 300;

  // The drawing ends after a minute, or as soon as the browser gives up.
  Cancel cancel;
  // The thread uses cancel and w by reference, so it is joined before the reply is written. The
  // minute starts here and includes any wait for another request's drawing.
  std::jthread watch([&cancel, &w](std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + kDrawLimit;
    while (!stop.stop_requested() && !cancel.fired()) {
      if (std::chrono::steady_clock::now() >= until)
        cancel.cancel("too slow");
      else if (w.clientGone())
        cancel.cancel("the browser left");
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto picture = drawnPage(cancel, pdftoppm, *file, page, dpi);
  watch.request_stop();
  watch.join();
  if (!picture) {
    http::writeError(w, 500, "could not draw that page");
    return;
  }
  auto piece = cutPage(*picture, strips, cols, rows, tile);
  if (!piece) {
    // The only error cutPage gives is a tile outside the grid, which is the request's mistake,
    // hence 400 and not 500.
    http::writeError(w, 400, piece.error());
    return;
  }
  auto png = pictures::encodePNGGray(*piece);
  if (!png) {
    http::writeError(w, 500, "could not draw that page");
    return;
  }
  w.header().set("Content-Type", "image/png");
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Length", std::to_string(png->size()));
  w.writeHeader(200);
  if (r.method != "HEAD") w.write(*png);
}

}  // namespace fh::printing
