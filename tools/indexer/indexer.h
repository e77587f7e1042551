// The library's index builder: turns a folder of HTML guides, PDF books,
// e-books and plain-text files into the two files the search loads
// ("docs.json" and "chunks.jsonl.gz"). Passages are cut from one section or page at a time,
// about 160 words each, consecutive ones sharing 20 words, in reading order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace fh::indexer {

// A run of a document's text with one page and one anchor.
struct Section {
  int page = 0;        // from 1 for paged documents, else 0
  std::string anchor;  // the HTML id of the nearest heading or section, or ""
  std::string text;
};

struct Document {
  std::string title;
  std::string path;    // relative to the library, "/" separators
  std::string folder;  // relative folder, "\" separators
  std::string desc;
  std::vector<Section> sections;
};

// The title (from <title>, else the first <h1>) and the text of an HTML
// page, cut into sections wherever an id on a heading or a <section> starts
// a new anchor. Scripts, styles and markup are left out; character
// references are decoded.
struct HtmlText {
  std::string title;
  std::vector<Section> sections;
};
HtmlText readHtml(std::string_view html);

// Cuts text into passages of at most 200 words: a text of up to 200 words
// is one passage; longer ones become passages of 160 words starting every
// 140 words, the last taking the rest (61 to 200 words).
std::vector<std::string> cutPassages(std::string_view text);

// Reads one file of the library (HTML, PDF through pdftotext, an e-book, or text).
// rel is its path relative to the library root.
Result<Document> readDocument(const std::string& root, const std::string& rel);

struct Summary {
  size_t documents = 0;
  size_t passages = 0;
  std::vector<std::string> skipped;  // files that could not be read, with the reason
};

// Indexes every readable file under root (hidden entries, the output folder
// and the library's front page index.html left out, folders in name order) and writes the two files into
// out, replacing earlier ones only once both are complete.
Result<Summary> buildLibraryIndex(const std::string& root, const std::string& out);

}  // namespace fh::indexer
