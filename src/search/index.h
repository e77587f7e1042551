// The search index: the builder's "docs.json" (one array of documents) and
// "chunks.jsonl.gz" (one passage per line, gzip, members may be
// concatenated), loaded once at start-up into an inverted index that many
// request threads then read without locking.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

// A passage as read from "chunks.jsonl" (or given to buildIndex).
struct Chunk {
  int D = 0;          // "d": document number
  int P = 0;          // "p": page, from 1; 0 when the document has no pages
  std::string T;      // "t": the passage's text
  std::string A;      // "a": the section anchor of an HTML guide, or ""
};

// A passage as the index keeps it: the same fields, the text and anchor
// viewed in the index's own storage (one block for all passages).
struct Passage {
  int D = 0;
  int P = 0;
  std::string_view T;
  std::string_view A;
};

struct posting {
  int32_t c;    // chunk number
  uint16_t tf;  // occurrences in that chunk, capped at 65535
};

// One token's passages, in ascending chunk order, decoded as it is walked.
// Stored as varints: (chunk gap << 1 | tf > 1), then tf when above 1.
class PostingList {
 public:
  PostingList() = default;
  PostingList(const uint8_t* p, const uint8_t* end, uint32_t df) : p_(p), end_(end), df_(df) {}
  uint32_t size() const { return df_; }  // the document frequency
  bool empty() const { return df_ == 0; }

  template <class Fn>  // fn(int32_t chunk, uint16_t tf)
  void forEach(Fn&& fn) const {
    const uint8_t* p = p_;
    int64_t c = -1;
    while (p < end_) {
      uint64_t v = readVarint(p);
      c += static_cast<int64_t>(v >> 1);
      uint16_t tf = 1;
      if (v & 1) tf = static_cast<uint16_t>(readVarint(p));
      fn(static_cast<int32_t>(c), tf);
    }
  }
  std::vector<posting> decode() const;

 private:
  static uint64_t readVarint(const uint8_t*& p) {
    uint64_t v = *p & 0x7f;
    int shift = 7;
    while (*p++ & 0x80) {
      v |= static_cast<uint64_t>(*p & 0x7f) << shift;
      shift += 7;
    }
    return v;
  }
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint32_t df_ = 0;
};

// The inverted index: every token with its posting list. The vocabulary is
// kept sorted in one block of text, so that words sharing a prefix sit
// together; all postings share one byte array.
class Postings {
 public:
  size_t size() const { return df_.size(); }  // number of distinct tokens
  std::string_view token(size_t i) const { return text_.substr(textOff_[i], textOff_[i + 1] - textOff_[i]); }
  PostingList list(size_t i) const {
    return PostingList(bytes_.data() + byteOff_[i], bytes_.data() + byteOff_[i + 1], df_[i]);
  }
  // The first token not less than t (size() when none).
  size_t lowerBound(std::string_view t) const;
  // The token's list; an empty one for a token the index does not hold.
  PostingList find(std::string_view t) const;
  // Decoded postings of t; throws std::out_of_range when t is absent.
  std::vector<posting> at(std::string_view t) const;
  size_t memoryBytes() const;

  // The arrays themselves (for the saved copy of the index).
  std::string_view vocabulary() const { return text_; }
  std::span<const uint32_t> tokenEnds() const { return textOff_; }
  std::span<const uint64_t> listEnds() const { return byteOff_; }
  std::span<const uint32_t> frequencies() const { return df_; }
  std::span<const uint8_t> lists() const { return bytes_; }
  // Views of arrays kept elsewhere (a mapped copy), already checked.
  static Postings view(std::string_view vocabulary, std::span<const uint32_t> tokenEnds,
                       std::span<const uint64_t> listEnds, std::span<const uint32_t> frequencies,
                       std::span<const uint8_t> lists);

 private:
  friend class IndexBuilder;
  // The arrays the views below look at when the index built them itself.
  struct Owned {
    std::string text;
    std::vector<uint32_t> textOff{0};
    std::vector<uint64_t> byteOff{0};
    std::vector<uint32_t> df;
    std::vector<uint8_t> bytes;
  };
  void viewOwned();
  std::shared_ptr<Owned> owned_;
  std::string_view text_;
  std::span<const uint32_t> textOff_;
  std::span<const uint64_t> byteOff_;
  std::span<const uint32_t> df_;
  std::span<const uint8_t> bytes_;
};

// Compact copies of what ranking reads for every candidate passage, so that
// scoring walks small arrays instead of the passages themselves.
struct RankAids {
  std::vector<int32_t> docOf;       // per chunk: its document
  std::vector<int32_t> anchorOf;    // per chunk: its anchor's number in anchors, or -1
  std::vector<std::string> anchors; // the distinct anchors...
  std::vector<std::vector<std::string>> anchorTokens;  // ...and their tokens, "-" read as a space
  std::vector<uint8_t> guide;       // per document: isGuide
  std::vector<double> norm;         // per passage length: k1 * (1 - b + b * length / avgLen)
  std::vector<std::string> titleWords;           // every title token, sorted...
  std::vector<std::vector<int32_t>> titleDocs;   // ...with the documents whose titleTok holds it
};

struct Index {
  std::vector<Doc> Docs;
  std::vector<Passage> Chunks;  // views into storage
  Postings post;
  std::vector<uint16_t> lens;                                  // tokens per chunk, capped
  double avgLen = 0;
  std::vector<std::unordered_set<std::string>> titleTok;       // tokens of title + folder, per document
  RankAids aids;
  std::shared_ptr<const void> storage;  // owns the passages' text (moves and copies keep it)
};

// Builds an index from documents and passages given in memory; passages
// whose document is out of range are dropped.
Index buildIndex(std::vector<Doc> docs, std::vector<Chunk> chunks);

// Loads the two files from folder. Bad lines, out-of-range documents, an
// over-long line or damaged data after the header keep what was read.
fh::Result<Index> LoadIndex(const std::string& folder);

// Fills the title tokens and the rank aids from the documents and passages.
void fillRankAids(Index& idx);

// True for the library's HTML guides (everything else is a book).
bool isGuide(const Doc& d);

// "/lib/" + the escaped path, then "#" + anchor, or "#page=" + page.
std::string docLink(const Doc& d, const Passage& c);

}  // namespace fh::search
