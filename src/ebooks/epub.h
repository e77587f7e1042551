// E-books (EPUB files) read in the browser: the server opens the book, a
// zip archive, and answers a contents page for it and each chapter as a web
// page with a reading bar on top and at the bottom, the print button, and
// the book's own pictures and styles from inside the archive.
//
// Addresses: the book's base address is "/lib/" + the escaped book path
// (cleaned, without a leading slash); base + "/" is the contents page and
// base + "/" + escaped entry name is a file inside the book. Entry names are
// matched exactly (letter case counts) after cleaning as a slash path, so
// nothing a request names reaches past the archive's own entries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "util/result.h"

namespace fh::ebooks {

// One line of the table of contents.
struct EpubNav {
  std::string Label;
  std::string Href;  // the target inside the archive, optionally with "#fragment"
  int Depth = 0;     // 0 at the top level
};

// What the server knows of one book.
struct EpubBook {
  std::string Title;
  std::string Author;
  std::vector<std::string> Spine;  // chapter entries in reading order
  std::vector<EpubNav> TOC;
  int64_t mod = 0;  // the book file's modification time (nanoseconds) when read
};

// Answers a request for a book (bookPath relative to the library root,
// inner the path inside the book, "" for the contents page).
void serveEpub(http::ResponseWriter& w, http::Request& r, const std::string& root, std::string_view bookPath,
               std::string_view inner);

// Reads an entry of the archive by exact name: its bytes (at most a cap),
// or the error "NAME is missing".
using EntryReader = std::function<Result<std::string>(const std::string& name)>;

// The book's description from its container, package, spine and contents
// files, read through read (no cache). Errors are the sentences the reader
// shows after "Couldn't read this e-book: ".
Result<EpubBook> readBook(const EntryReader& read);

// A book's title, author and its chapters' bytes in reading order, for
// the index builder. The error is a sentence about the file.
struct BookText {
  std::string Title;
  std::string Author;
  std::vector<std::string> Chapters;
};
Result<BookText> readBookText(const std::string& file);

// The table of contents of an NCX file (EPUB 2) or a navigation document
// (EPUB 3), whose folder inside the archive is folder. Damaged files give
// no entries.
std::vector<EpubNav> ncxTOC(std::string_view ncx, std::string_view folder);
std::vector<EpubNav> navTOC(std::string_view nav, std::string_view folder);

// href (before any "#", percent-escapes decoded) joined to folder and
// cleaned as a slash path; the "#" part is kept unchanged.
std::string relJoin(std::string_view folder, std::string_view href);

// The escaped form of an href for a link: the path escaped, "#..." as it is.
std::string escapeHref(std::string_view href);

// text made safe inside a double-quoted script string.
std::string jsString(std::string_view text);

// The pages. base is the book's base address.
std::string epubContents(const std::string& base, const EpubBook& book);
std::string epubChapter(std::string_view chapter, const std::string& base, const EpubBook& book,
                        const std::string& name);

}  // namespace fh::ebooks
