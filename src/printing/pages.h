// The print button on the library's pages, and what the button's script
// asks the server for: the words of a book's pages from the search index,
// a picture of a book page drawn by pdftoppm, and the PDF.js files from the
// drive. The button itself is one built-in script, "/print.js", that the
// server adds to every HTML page it serves.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "pictures/picture.h"
#include "util/cancel.h"
#include "util/result.h"

namespace fh::http {
class FileTree;
}
namespace fh::search {
struct Index;
}

namespace fh::printing {

// The tag added to pages, and the marker that keeps a page without it.
inline constexpr std::string_view kPrintTag = "<script src=\"/print.js\" defer></script>";
inline constexpr std::string_view kPrintOff = "name=\"library-print\" content=\"off\"";

// The page with the tag before its last closing body tag (any letter case),
// or at the end when there is none; unchanged when it carries the marker.
std::string withPrintButton(std::string_view page);

// Serves the HTML file name of tree with the print button; false (nothing
// sent) when it is a folder, over 32 MiB or cannot be read, and the caller
// serves it as a plain file. Conditional requests and ranges apply to the
// changed bytes.
bool serveHTMLWithPrint(http::ResponseWriter& w, http::Request& r, const http::FileTree& tree, const std::string& name);

// "/print.js": the built-in print button script.
void handlePrintJS(http::ResponseWriter& w, http::Request& r);

// "/api/pagetext": the words of up to 20 pages of a book, from the index
// (null when none is loaded).
void handlePageText(const search::Index* index, http::ResponseWriter& w, http::Request& r);

// "/pdfjs/": the two PDF.js files, from the first of folders that has them.
void handlePDFJS(const std::vector<std::string>& folders, http::ResponseWriter& w, http::Request& r);

// "/api/pagepicture": a book page drawn by pdftoppm as a grey PNG, whole,
// in strips, or one piece of a grid. Pages are drawn one at a time and the
// last one is kept, so the pieces of one page cost one drawing.
class PagePictures {
 public:
  explicit PagePictures(std::string root) : root_(std::move(root)) {}

  void handle(http::ResponseWriter& w, http::Request& r);

  // The page at resolution dpi, drawn by the program pdftoppm or taken
  // from the last one drawn. Ends early when cancel fires.
  Result<pictures::GrayImage> drawnPage(const Cancel& cancel, const std::string& pdftoppm, const std::string& file,
                                        int page, int dpi);

  // How many times pdftoppm ran (for tests).
  int drawings() const;

 private:
  const std::string root_;
  mutable std::mutex mu_;  // held for a whole drawing: pages are drawn one at a time
  std::string key_;        // guarded by mu_
  pictures::GrayImage picture_;
  int drawings_ = 0;
};

// The piece of a page picture for the query's strips, cols, rows and tile;
// without a tile, the whole page or its strips side by side made one column.
// An error "no such piece" for a tile outside the grid.
Result<pictures::GrayImage> cutPage(const pictures::GrayImage& page, int strips, int cols, int rows,
                                    std::optional<int> tile);

}  // namespace fh::printing
