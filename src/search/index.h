// The search index: the builder's "docs.json" (one array of documents) and
// "chunks.jsonl.gz" (one passage per line, gzip, members may be
// concatenated), loaded once at start-up into an inverted index that many
// request threads then read without locking.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/result.h"

namespace fh::search {

struct Doc {
  std::string Title;   // "title"
  std::string Path;    // "path": relative to the library root, "/" separators
  std::string Folder;  // "folder": shelf, levels separated by "\"
  std::string Desc;    // "desc": "Guide" for the library's own guides
  double W = 0;        // "w": ranking weight; 0 means 1
};

struct Chunk {
  int D = 0;          // "d": document number
  int P = 0;          // "p": page, from 1; 0 when the document has no pages
  std::string T;      // "t": the passage's text
  std::string A;      // "a": the section anchor of an HTML guide, or ""
};

struct posting {
  int32_t c;    // chunk number
  uint16_t tf;  // occurrences in that chunk, capped at 65535
};

struct Index {
  std::vector<Doc> Docs;
  std::vector<Chunk> Chunks;
  std::unordered_map<std::string, std::vector<posting>> post;  // ascending chunk order
  std::vector<uint16_t> lens;                                  // tokens per chunk, capped
  double avgLen = 0;
  std::vector<std::unordered_set<std::string>> titleTok;       // tokens of title + folder, per document
};

// Loads the two files from folder. Bad lines, out-of-range documents, an
// over-long line or damaged data after the header keep what was read.
Result<Index> LoadIndex(const std::string& folder);

// True for the library's HTML guides (everything else is a book).
bool isGuide(const Doc& d);

// "/lib/" + the escaped path, then "#" + anchor, or "#page=" + page.
std::string docLink(const Doc& d, const Chunk& c);

}  // namespace fh::search
