// The reader's pages: the contents page, chapters rebuilt with the reading
// bars, and the book's other files streamed out of the archive.
#include <re2/re2.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "ebooks/epub.h"
#include "http/reply.h"
#include "http/static_files.h"
#include "search/words.h"
#include "util/files.h"
#include "util/strings.h"

namespace fh::ebooks {

namespace {

// Handed to readNamed for the small files that describe a book. An entry longer than the cap comes
// back cut at the cap, without an error.
constexpr size_t kMaxPartBytes = 16u << 20;     // a description or contents file
// Used when a chapter is served and when the index builder reads the book, so both see the same
// bytes.
constexpr size_t kMaxChapterBytes = 64u << 20;  // a chapter, rebuilt in memory

// ---- The archive ------------------------------------------------------------

class Archive {
 public:
  // Discard closes the archive without writing anything back, which fits a handle opened
  // read-only. The null check covers an object whose handle was not set.
  ~Archive() {
    if (zip_) zip_discard(zip_);
  }
  // Opens the file read-only and hands the caller sole ownership; the handle closes with the
  // object. On failure libzip gives only a number, so an error object is built from it to get a
  // sentence.
  static Result<std::unique_ptr<Archive>> open(const std::string& path) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) {
      zip_error_t e;
      zip_error_init_with_code(&e, err);
      // Copied into a string before the next call, because the text belongs to the error object
      // being released.
      std::string text = zip_error_strerror(&e);
      zip_error_fini(&e);
      return fail(text);
    }
    // The constructor is private, so make_unique could not reach it.
    auto a = std::unique_ptr<Archive>(new Archive());
    a->zip_ = z;
    return a;
  }

  // The entry's index, or -1 when no entry has exactly this name.
  int64_t find(const std::string& name) const {
    // libzip takes a C string, which ends at the first zero byte. Without this check a name with a
    // zero byte inside would be looked up as its shorter first part.
    if (name.empty() || name.find('\0') != std::string::npos) return -1;
    // No flag to ignore letter case or folders is passed, so the whole name has to match. libzip
    // itself gives -1 when nothing does.
    return zip_name_locate(zip_, name.c_str(), ZIP_FL_ENC_GUESS);
  }

  // Reads the entry's first cap bytes at most; the pull is bounded however
  // large the entry inflates.
  Result<std::string> read(int64_t index, size_t cap) const {
    // The index must come from a successful find; a -1 would turn into a huge unsigned number
    // here.
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
    if (!f) return fail(zip_error_strerror(zip_get_error(zip_)));
    std::string out;
    char buf[65536];
    while (out.size() < cap) {
      // The last pull shrinks to what is left of the cap. With a cap of 100000 the first asks for
      // 65536 bytes and, if that is filled, the second for 34464, so out cannot grow past the cap.
      zip_int64_t n = zip_fread(f, buf, std::min(sizeof buf, cap - out.size()));
      if (n < 0) {
        // The error text lives in the open entry, so it is copied before the entry is closed.
        std::string text = zip_error_strerror(zip_file_get_error(f));
        zip_fclose(f);
        return fail(text);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    zip_fclose(f);
    return out;
  }

  // The error sentence is built from the name here, so a missing chapter or package file is
  // reported by its name in the archive.
  Result<std::string> readNamed(const std::string& name, size_t cap) const {
    int64_t i = find(name);
    if (i < 0) return fail(name + " is missing");
    return read(i, cap);
  }

  // Streams the entry to the reply: at most the size the archive declares.
  void stream(http::ResponseWriter& w, const http::Request& r, int64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
    // Everything that can still become a 500 reply is checked before the first header goes out.
    // The declared size must be known, since it becomes Content-Length.
    if (!f || zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      std::string text = zip_error_strerror(zip_get_error(zip_));
      if (f) zip_fclose(f);
      http::writeError(w, 500, text);
      return;
    }
    w.header().set("Content-Length", std::to_string(st.size));
    w.writeHeader(200);
    uint64_t left = st.size;
    char buf[65536];
    // A HEAD request gets the same headers and skips the loop. Counting left down keeps the body
    // from running past the Content-Length already sent.
    while (r.method != "HEAD" && left > 0) {
      zip_int64_t n = zip_fread(f, buf, static_cast<zip_uint64_t>(std::min<uint64_t>(sizeof buf, left)));
      if (n < 0) {
        // The status has gone out by now, so a damaged entry can only be logged and the body ends
        // early.
        std::fprintf(stderr, "E-book: %s: %s\n", st.name ? st.name : "?", zip_error_strerror(zip_file_get_error(f)));
        break;
      }
      // Stops when the entry ends before its declared size or when the reply takes no more data,
      // so a reader who has left does not keep the unpacking going.
      if (n == 0 || !w.write(std::string_view(buf, static_cast<size_t>(n)))) break;
      left -= static_cast<uint64_t>(n);
    }
    zip_fclose(f);
  }

 private:
  Archive() = default;
  zip_t* zip_ = nullptr;
};

// ---- The book cache ---------------------------------------------------------

std::mutex cacheMu;
// One entry a path: a changed book replaces its older description. Nothing is removed otherwise,
// so the map grows with the number of different books opened.
std::map<std::string, EpubBook> cache;  // by the book file's path; guarded by cacheMu

// Gives the book's description from the cache, or reads it from the open archive and stores it.
// Callers get a copy, so they hold nothing that another request could change. A failed read is not
// stored, and the next request tries again.
Result<EpubBook> epubInfo(const std::string& path, int64_t mod, const Archive& zip) {
  {
    std::lock_guard<std::mutex> lock(cacheMu);
    auto it = cache.find(path);
    // The path alone is not enough: a book replaced on disk under the same name has another
    // modification time and must be read again.
    if (it != cache.end() && it->second.mod == mod) return it->second;
  }
  // Read with the mutex released, so one slow book does not hold up the others. Two requests may
  // then read the same new book at once; both store their result and the later one stays.
  auto book = readBook([&zip](const std::string& name) { return zip.readNamed(name, kMaxPartBytes); });
  if (!book) return book;
  book->mod = mod;
  std::lock_guard<std::mutex> lock(cacheMu);
  cache[path] = *book;
  return book;
}

// ---- Page parts -------------------------------------------------------------

constexpr std::string_view kViewport = R"(<meta name="viewport" content="width=device-width,initial-scale=1">)";

// The reader style: the book readable on any screen, over the book's own
// style where it must be.
constexpr std::string_view kReaderStyle = R"(<style id="ka-reader">
html{-webkit-text-size-adjust:100%}
body{max-width:40em!important;margin:0 auto!important;padding:0 16px 24px!important;line-height:1.6!important;background:#fffdf8!important;color:#1d1d1d!important}
img,svg{max-width:100%!important;height:auto!important}
.ka-bar{position:sticky;top:0;z-index:9;display:flex;flex-wrap:wrap;gap:6px;align-items:center;justify-content:space-between;margin:0 -16px 12px;padding:8px 12px;background:#f1ece2;border-bottom:1px solid #d8cfbf;font:15px/1.3 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.ka-bar a,.ka-bar button{color:#0b6b62!important;font:600 15px/1.3 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif!important;background:#fff!important;border:1px solid #d8cfbf!important;border-radius:8px!important;padding:6px 10px!important;white-space:nowrap!important;text-decoration:none!important;cursor:pointer;margin:0!important}
.ka-bar .t{flex:1 1 0;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;color:#555;font-weight:400}
.ka-bar.ka-bottom{position:static;margin:28px -16px 0;border-bottom:0;border-top:1px solid #d8cfbf}
[hidden]{display:none!important}
[id]{scroll-margin-top:64px}
@media (max-width:520px){.ka-bar{flex-wrap:nowrap;gap:5px;padding:8px}.ka-bar a,.ka-bar button{padding:6px 8px!important}.ka-bar[data-at] .t{display:none}}
@media (max-width:400px){.ka-bar .l{display:none}}
@media (prefers-color-scheme:dark){body{background:#15130f!important;color:#e8e2d6!important}a{color:#6fd3c7!important}.ka-bar{background:#26221b;border-color:#3b3427}.ka-bar a,.ka-bar button{background:#1c1914!important;color:#6fd3c7!important;border-color:#3b3427!important}.ka-bar .t{color:#b8ae9c}}
</style>)";

// This part also ends the head and opens the body, so whatever belongs in the head has to be added
// to the page before it.
constexpr std::string_view kContentsStyle = R"(<style>
h1{font-family:Georgia,"Times New Roman",serif;margin:18px 0 4px}
.by{color:#777;margin:0 0 14px}
.go{display:flex;flex-wrap:wrap;gap:10px;margin:14px 0 8px}
.go a{font:600 17px system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;padding:10px 16px;border-radius:10px;text-decoration:none;background:#0b6b62;color:#fff;border:1px solid #0b6b62}
.go a.alt{background:#fff;color:#0b6b62}
h2{font:600 18px system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:22px 0 6px}
ol.toc{list-style:none;margin:0;padding:0;font:16px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
ol.toc li{border-bottom:1px solid #e5ddcf}
ol.toc a{display:block;padding:9px 4px;text-decoration:none}
.small{font-size:13px;color:#777;margin-top:24px}
</style></head><body>)";

// Runs as soon as it is parsed, so it must stand after the bar it looks for. The text size stays
// between 0.8 and 2 and is rounded to tenths: one press of the bigger button turns 1 into 1.1,
// shown as 110%. A bar with data-at marks a chapter, whose address is stored under "ka-book:" plus
// the data-book value. The storage calls are wrapped because a browser may refuse them.
constexpr std::string_view kReaderScript =
    R"x(<script>(function(){var s=1;try{var v=parseFloat(localStorage.getItem("ka-book-size"));if(!isNaN(v))s=Math.min(2,Math.max(0.8,v))}catch(e){}
function ap(){document.documentElement.style.fontSize=Math.round(s*100)+"%"}
window.kaSize=function(x){s=Math.min(2,Math.max(0.8,Math.round((s+x)*10)/10));try{localStorage.setItem("ka-book-size",String(s))}catch(e){}ap()};
ap();var at=document.querySelector("[data-at]");if(at){try{localStorage.setItem("ka-book:"+at.getAttribute("data-book"),location.pathname)}catch(e){}}})();</script>)x";

// The buttons call kaSize, which the reader script defines, so a page with these needs that script
// too.
constexpr std::string_view kSizeButtons =
    R"x(<button type="button" onclick="kaSize(-0.1)" aria-label="Smaller text">A&minus;</button>)x"
    R"x(<button type="button" onclick="kaSize(0.1)" aria-label="Bigger text">A+</button>)x";

constexpr std::string_view kPrintTag = R"(<script src="/print.js" defer></script>)";

// Escapes the address but inserts inner as it stands, since callers pass markup such as arrows and
// spans. Text from a book has to be escaped before it comes here.
std::string link(const std::string& href, std::string_view inner) {
  return "<a href=\"" + htmlEscape(href) + "\">" + std::string(inner) + "</a>";
}

// The entry's address inside the book.
std::string entryAddress(const std::string& base, const std::string& name) {
  return base + "/" + search::escapePath(name);
}

// The result is already escaped for HTML and must not be escaped again. A book without a title
// shows the last part of its base address instead.
std::string displayTitle(const std::string& base, const EpubBook& book) {
  if (!book.Title.empty()) return htmlEscape(book.Title);
  return htmlEscape(base.substr(base.rfind('/') + 1));
}

// A path cleaned as if it began at the root, without the leading slash.
std::string cleanInner(std::string_view p) {
  // Names cleaned here are compared letter by letter with archive entries and spine names, which
  // carry no leading slash; so the slash added for cleaning is taken off again.
  std::string rooted(1, '/');
  rooted.append(p);
  std::string clean = cleanPath(rooted);
  clean.erase(0, 1);
  return clean;
}

// The length is set for HEAD as well, as a GET would report it. "no-cache" makes the browser ask
// again before reusing a page, since pages change with the book and with this program.
void writePage(http::ResponseWriter& w, const http::Request& r, std::string_view page) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Content-Length", std::to_string(page.size()));
  w.writeHeader(200);
  if (r.method != "HEAD") w.write(page);
}

}  // namespace

// Opens the archive itself and bypasses the cache, so it needs no modification time. One missing
// or unreadable chapter fails the whole book, so the index does not get a partial text.
Result<BookText> readBookText(const std::string& file) {
  auto zip = Archive::open(file);
  if (!zip) return fail("the e-book cannot be opened: " + zip.error());
  auto book = readBook([&zip](const std::string& name) { return (*zip)->readNamed(name, kMaxPartBytes); });
  if (!book) return fail("the e-book cannot be read: " + book.error());
  BookText out{book->Title, book->Author, {}};
  for (const std::string& name : book->Spine) {
    auto chapter = (*zip)->readNamed(name, kMaxChapterBytes);
    if (!chapter) return fail("the e-book cannot be read: " + chapter.error());
    out.Chapters.push_back(std::move(*chapter));
  }
  return out;
}

// Builds the page from the description alone, without touching the archive. The spine must not be
// empty, because the start link takes its first entry; readBook refuses books without chapters.
std::string epubContents(const std::string& base, const EpubBook& book) {
  const std::string title = displayTitle(base, book);
  std::string p;
  p += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title + "</title>";
  p += kViewport;
  p += kReaderStyle;
  p += kContentsStyle;
  // The bar carries no data-at, so opening the contents page does not overwrite the stored reading
  // place.
  p += "<div class=\"ka-bar\" data-book=\"" + htmlEscape(base) + "\">";
  p += "<a href=\"/\" title=\"The library's main page\">&larr; Library</a>";
  p += "<span class=\"t\">" + title + "</span>";
  p += kSizeButtons;
  p += "</div>";
  p += "<h1>" + title + "</h1>";
  if (!book.Author.empty()) p += "<p class=\"by\">" + htmlEscape(book.Author) + "</p>";
  p += "<div class=\"go\">" + link(entryAddress(base, book.Spine.front()), "Start reading");
  p += "<a class=\"alt\" id=\"cont\" hidden href=\"#\">Continue where you left off</a></div>";
  // A table with a single line would add nothing to the start link, so it is left out.
  if (book.TOC.size() > 1) {
    p += "<h2>Contents</h2><ol class=\"toc\">";
    for (const EpubNav& n : book.TOC) {
      p += n.Depth > 0 ? "<li style=\"padding-left:" + std::to_string(n.Depth * 18 + 4) + "px\">" : "<li>";
      p += link(base + "/" + escapeHref(n.Href), htmlEscape(n.Label)) + "</li>";
    }
    p += "</ol>";
  }
  p += "<p class=\"small\">A free public-domain book. To read it in an e-book app instead, ";
  p += link(base + "?raw=1", "save the e-book file") + ".</p>";
  p += kReaderScript;
  // Looks up the key the reader script writes on chapter pages, so both must be built from the
  // same base. The link stays hidden until a stored value that starts with a slash is found.
  p += "<script>(function(){try{var a=localStorage.getItem(\"ka-book:" + jsString(base) +
       "\");if(a&&a.charAt(0)==\"/\"){var c=document.getElementById(\"cont\");c.href=a;c.hidden=false}}catch(e){}})();"
       "</script>";
  p += "</body></html>";
  return p;
}

// Turns a chapter's own markup into a reader page by inserting text at three places: style in the
// head, one bar after the opening body tag, another before the closing one. The chapter is not
// parsed, so damaged markup still gives a page, with the pieces put at the start or end when a tag
// is missing. The spine must not be empty.
std::string epubChapter(std::string_view chapter, const std::string& base, const EpubBook& book,
                        const std::string& name) {
  // The patterns are compiled once and shared by all requests; matching does not change them.
  static const RE2 kXmlDecl(R"(^\s*<\?xml[^>]*\?>\s*)");
  static const RE2 kHead(R"(((?i)<head[^>]*>))");
  static const RE2 kBody(R"(((?i)<body[^>]*>))");
  static const RE2 kBodyEnd(R"(((?i)</body\s*>))");

  const std::vector<std::string>& spine = book.Spine;
  // A name that is not in the spine gives the spine's size, which the next line tests. A chapter
  // listed twice is placed at its first position.
  size_t at = std::find(spine.begin(), spine.end(), name) - spine.begin();
  const bool inSpine = at < spine.size();
  std::string title = displayTitle(base, book);
  // Positions count from 0 and readers from 1: the second of three chapters has at = 1 and shows
  // "part 2 of 3", with entries 0 and 2 as its neighbours.
  if (inSpine) title += " &middot; part " + std::to_string(at + 1) + " of " + std::to_string(spine.size());
  const std::string* prev = inSpine && at > 0 ? &spine[at - 1] : nullptr;
  // A page outside the reading order, such as a note, gets no previous link, and its next link
  // leads to the first chapter.
  const std::string* next = inSpine ? (at + 1 < spine.size() ? &spine[at + 1] : nullptr) : &spine.front();

  std::string top = "<div class=\"ka-bar\" data-at=\"1\" data-book=\"" + htmlEscape(base) + "\">";
  top += link(base + "/", "&#9776;<span class=\"l\"> Contents</span>");
  top += "<span class=\"t\">" + title + "</span>";
  top += kSizeButtons;
  if (prev) top += link(entryAddress(base, *prev), "&lsaquo; Prev");
  if (next) top += link(entryAddress(base, *next), "Next &rsaquo;");
  top += "</div>";

  std::string bottom = "<div class=\"ka-bar ka-bottom\">";
  if (prev) bottom += link(entryAddress(base, *prev), "&lsaquo; Previous");
  bottom += link(base + "/", "&#9776; Contents");
  if (next) bottom += link(entryAddress(base, *next), "Next &rsaquo;");
  bottom += "</div>";
  bottom += kReaderScript;
  bottom += kPrintTag;

  std::string page(chapter);
  // The declaration has to go first: the page is served as HTML, and text inserted at the front
  // would otherwise stand before it.
  RE2::Replace(&page, kXmlDecl, "");

  re2::StringPiece m;
  std::string style = std::string(kViewport) + std::string(kReaderStyle);
  if (RE2::PartialMatch(page, kHead, &m)) {
    // The match points into page itself, so its offset is worked out before the insertion moves
    // the text. The same holds for the body tag below, which is searched for afresh because the
    // head has grown.
    page.insert(static_cast<size_t>(m.data() - page.data()) + m.size(), "<meta charset=\"utf-8\">" + style);
  } else {
    page.insert(0, style);
  }
  if (RE2::PartialMatch(page, kBody, &m)) {
    page.insert(static_cast<size_t>(m.data() - page.data()) + m.size(), top);
  } else {
    page.insert(0, top);
  }
  // The last closing body tag.
  size_t last = std::string_view::npos;
  // Earlier matches may be text inside a script or comment, so the search runs on to the end and
  // keeps the last offset. The page must stay unchanged while rest looks into it.
  re2::StringPiece rest(page);
  while (RE2::FindAndConsume(&rest, kBodyEnd, &m)) last = static_cast<size_t>(m.data() - page.data());
  // The bottom part also brings the scripts, so it is added at the very end when no closing tag
  // exists.
  page.insert(last == std::string_view::npos ? page.size() : last, bottom);
  return page;
}

// Checks run from cheap to costly: the file, the address form, the archive, the description, then
// the entry. An empty inner answers the contents page, a web page entry is rebuilt as a chapter,
// and any other entry is streamed as it is.
void serveEpub(http::ResponseWriter& w, http::Request& r, const std::string& root, std::string_view bookPath,
               std::string_view inner) {
  auto file = safeJoin(root, bookPath);
  struct stat st;
  // A path that cannot be joined, a missing file and a folder all get the same answer.
  if (!file || ::stat(file->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    http::writeError(w, 404, "404 page not found");
    return;
  }
  // Cleaned before escaping, so different spellings of one book path share one base address and
  // with it one stored reading place.
  std::string rel = cleanInner(bookPath);
  const std::string base = "/lib/" + search::escapePath(rel);
  // The contents page has its address at base + "/". A request without the final slash is sent
  // there before the archive is opened.
  if (inner.empty() && (r.path.empty() || r.path.back() != '/')) {
    http::redirect(w, r, base + "/", 302);
    return;
  }
  // Opened anew for each request, even when the description is cached, so no archive handle is
  // shared between requests. It closes on every return below.
  auto zip = Archive::open(*file);
  if (!zip) {
    http::writeError(w, 500,
                     "This e-book file is damaged or not finished downloading. Run the installer again to fetch it.");
    return;
  }
  // Seconds and nanoseconds are joined in one number: 5 s and 250 ns give 5000000250. The finer
  // part lets the cache notice a file replaced within the same second.
  const int64_t mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  auto book = epubInfo(*file, mod, **zip);
  if (!book) {
    http::writeError(w, 500, "Couldn't read this e-book: " + book.error());
    return;
  }
  if (inner.empty()) {
    writePage(w, r, epubContents(base, *book));
    return;
  }
  std::string name = cleanInner(inner);
  // An inner path of just "/" is cleaned to an empty name, which find refuses, so it ends in the
  // 404 below.
  int64_t index = (*zip)->find(name);
  if (index < 0) {
    http::writeError(w, 404, "404 page not found");
    return;
  }
  const std::string lower = asciiLower(name);
  // The name's ending decides, not the spine, so notes and other pages outside the reading order
  // get the bars too.
  if (iendsWith(lower, ".xhtml") || iendsWith(lower, ".html") || iendsWith(lower, ".htm")) {
    auto chapter = (*zip)->read(index, kMaxChapterBytes);
    if (!chapter) {
      http::writeError(w, 500, chapter.error());
      return;
    }
    writePage(w, r, epubChapter(*chapter, base, *book, name));
    return;
  }
  std::string_view type = http::contentTypeFor(name);
  w.header().set("Content-Type", type.empty() ? "application/octet-stream" : std::string(type));
  // Pictures and styles may be kept for a day, 86400 seconds, unlike the pages. These headers must
  // be set before stream, which sends the status.
  w.header().set("Cache-Control", "max-age=86400");
  (*zip)->stream(w, r, index);
}

}  // namespace fh::ebooks
