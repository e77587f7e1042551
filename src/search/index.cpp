#include "search/index.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <boost/json.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "platform/system.h"
#include "search/chunk_line.h"
#include "search/parallel.h"
#include "search/words.h"
#include "util/files.h"
#include "util/gzip_lines.h"
#include "util/gzip_members.h"
#include "util/strings.h"

namespace fh::search {

namespace {

constexpr size_t kMaxLine = 8 << 20;

std::string stringField(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

fh::Result<std::vector<Doc>> readDocs(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec) return fail(path + ": " + ec.message());
  if (!v.is_array()) return fail(path + ": not a list of documents");
  std::vector<Doc> docs;
  for (const auto& el : v.get_array()) {
    if (!el.is_object()) return fail(path + ": a document is not an object");
    const auto& o = el.get_object();
    Doc d;
    d.Title = stringField(o, "title");
    d.Path = stringField(o, "path");
    d.Folder = stringField(o, "folder");
    d.Desc = stringField(o, "desc");
    if (auto* w = o.if_contains("w"); w && w->is_number()) d.W = w->to_number<double>();
    docs.push_back(std::move(d));
  }
  return docs;
}

}  // namespace

namespace {

static_assert(std::endian::native == std::endian::little, "tokens are packed into numbers little-end first");

// The n bytes at p (n at most 8) as one number, as a copy into a zeroed
// one makes it, but without calling memcpy for a size known only at run
// time and without reading past the n bytes.
inline uint64_t bytesAt(const char* p, size_t n) {
  if (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  if (n >= 4) {  // two reads that overlap in the middle
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return uint64_t{lo} | uint64_t{hi} << (8 * (n - 4));
  }
  if (n == 0) return 0;
  auto at = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
  return at(0) | at(n / 2) | at(n - 1);
}

// Token strings to dense ids: open addressing over slots that hold a
// token's first 16 bytes (which settle tokens of up to 16 bytes without
// reading the text), the strings themselves in one block of text.
class TokenTable {
 public:
  explicit TokenTable(size_t slots = 256) : slots_(slots, Slot{}) {}

  // The id of token t, whose hash (hashOf) is h; added when new.
  uint32_t intern(std::string_view t, uint64_t h) {
    const uint64_t head = bytesAt(t.data(), std::min<size_t>(t.size(), 8));
    const uint64_t tail = t.size() > 8 ? bytesAt(t.data() + 8, std::min<size_t>(t.size(), 16) - 8) : 0;
    const uint32_t tag = static_cast<uint32_t>(h >> 40) << 8 | static_cast<uint32_t>(std::min<size_t>(t.size(), 255));
    if ((size() + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.id == kEmpty) {
        s = Slot{head, tail, tag, static_cast<uint32_t>(size())};
        text_.append(t);
        off_.push_back(text_.size());
        return s.id;
      }
      if (s.head == head && s.tail == tail && s.tag == tag && (t.size() <= 16 || token(s.id) == t)) return s.id;
    }
  }

  static uint64_t hashOf(std::string_view t) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ t.size();
    size_t i = 0;
    for (; i + 8 <= t.size(); i += 8) {
      uint64_t v;
      std::memcpy(&v, t.data() + i, 8);
      h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    h = (h ^ bytesAt(t.data() + i, t.size() - i)) * 0x94D049BB133111EBull;
    return h ^ (h >> 29);
  }
  size_t size() const { return off_.size() - 1; }
  std::string_view token(uint32_t id) const {
    return std::string_view(text_).substr(off_[id], off_[id + 1] - off_[id]);
  }
  void clear() {
    std::vector<Slot>().swap(slots_);
    std::string().swap(text_);
    off_.assign(1, 0);
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;
  struct Slot {
    uint64_t head = 0;  // the token's first 8 bytes...
    uint64_t tail = 0;  // ...and the next 8
    uint32_t tag = 0;   // 24 bits of its hash, then its length
    uint32_t id = kEmpty;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id == kEmpty) continue;
      size_t i = hashOf(token(s.id)) & mask;
      while (slots_[i].id != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::string text_;
  std::vector<size_t> off_{0};
};

// The vocabulary while loading, in shards by token hash, so that the
// threads that read lines number new tokens at once (one lock per shard).
// A token's number holds its place in its shard and the shard's number
// (see kShardBits).
class SharedVocab {
 public:
  static constexpr unsigned kShardBits = 8;
  static constexpr uint32_t kShardMask = (1u << kShardBits) - 1;

  // The number of token t, whose hash (TokenTable::hashOf) is h; added
  // when new. Any thread may call it.
  uint32_t intern(std::string_view t, uint64_t h) {
    const uint32_t k = shardOf(h);
    Shard& sh = shards_[k];
    std::lock_guard lock(sh.mu);
    return sh.table.intern(t, h) << kShardBits | k;
  }

  // Only once every thread that numbers tokens has finished.
  size_t shardSize(uint32_t shard) const { return shards_[shard].table.size(); }
  std::string_view token(uint32_t id) const { return shards_[id & kShardMask].table.token(id >> kShardBits); }
  void clear() {
    for (Shard& sh : shards_) sh.table.clear();
  }
  static constexpr uint32_t kShards = 1u << kShardBits;

 private:
  static uint32_t shardOf(uint64_t h) { return static_cast<uint32_t>(h >> (64 - kShardBits)); }
  struct Shard {
    std::mutex mu;
    TokenTable table;  // guarded by mu while loading
  };
  std::array<Shard, kShards> shards_;
};

// A word as the reading threads look it up: its first 16 bytes as two
// numbers (zeros past its end; a longer word's first 8 only), its length
// and its hash.
struct WordKey {
  uint64_t lo = 0, hi = 0, hash = 0;
  const char* p = nullptr;
  uint32_t len = 0;

  std::string_view text() const { return std::string_view(p, len); }

  // The hash of a word of up to 16 bytes from its two numbers; a longer
  // word's is TokenTable::hashOf of its text.
  static uint64_t shortHash(uint64_t lo, uint64_t hi) {
    uint64_t h = (lo ^ 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    h ^= (hi ^ 0xD6E8FEB86659FD93ull) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
  }

  // The key of the len bytes at p, in a buffer that ends at end.
  static WordKey of(const char* p, uint32_t len, const char* end) {
    // For each length up to 16, the bytes of each number that belong to the word.
    static constexpr auto kMask = [] {
      std::array<std::array<uint64_t, 2>, 17> m{};
      for (size_t n = 0; n <= 16; n++) {
        m[n][0] = n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
        m[n][1] = n <= 8 ? 0 : n >= 16 ? ~uint64_t{0} : (uint64_t{1} << (8 * (n - 8))) - 1;
      }
      return m;
    }();
    WordKey k;
    k.p = p;
    k.len = len;
    if (len > 16) {
      std::memcpy(&k.lo, p, 8);
      k.hash = TokenTable::hashOf(k.text());
      return k;
    }
    if (end - p >= 16) {  // two whole reads, the bytes past the word masked off
      std::memcpy(&k.lo, p, 8);
      std::memcpy(&k.hi, p + 8, 8);
      k.lo &= kMask[len][0];
      k.hi &= kMask[len][1];
    } else {  // near the buffer's end: no more than the word is read
      k.lo = bytesAt(p, std::min<uint32_t>(len, 8));
      k.hi = len > 8 ? bytesAt(p + 8, len - 8) : 0;
    }
    k.hash = shortHash(k.lo, k.hi);
    return k;
  }
};

// A passage's words (see cutWords) and their keys.
struct Cut {
  std::string copy;
  std::vector<WordAt> words;
  std::vector<WordKey> keys;
};

// n copies of v in memory backed by huge pages where the system offers
// them (see platform::preferHugePages), for the tables that loading looks
// up at random.
template <class T>
std::vector<T> hugeVector(size_t n, const T& v) {
  std::vector<T> out;
  out.reserve(n);
  platform::preferHugePages(out.data(), n * sizeof(T));
  out.assign(n, v);
  return out;
}

// A reading thread's own numbering of words: a table from a word as
// cutWords gives it to the number of its token in the shared vocabulary
// (or kStop), kept from batch to batch, so that each distinct word is told
// apart from stop words, stemmed and looked up in the shared vocabulary
// only the first time a thread meets it (and again after the table was
// emptied for room, between passages; a single passage with more distinct
// words than it holds grows it). A passage's distinct tokens are counted in
// a small table of its own (several words may share a token).
class ThreadTokens {
 public:
  static constexpr uint32_t kStop = UINT32_MAX;

  // Room for the words of about bytes of compressed passages (a few are
  // met again and again; a large file's are bounded by kMaxSlots).
  ThreadTokens(SharedVocab& vocab, uint64_t bytes)
      : vocab_(vocab), base_(slotsFor(bytes)), slots_(hugeVector(base_, Slot{})) {}

  Cut cut;  // the thread's room for a passage's words (Batch::add)

  struct alignas(32) Slot {  // two to a cache line
    uint64_t head = 0;       // the word's first 8 bytes
    uint64_t tail = 0;       // its next 8 bytes; when longer than 16, where it is in long_
    uint32_t tag = 0;        // 24 bits of its hash, then its length; 0: empty
    uint32_t number = 0;     // its token's in the shared vocabulary, or kStop
  };

  // Begins a passage of up to words words; the table is emptied first when
  // it is full, and a table grown for a passage of many distinct words
  // goes back to its first size.
  void nextPassage(size_t words) {
    if (used_ * 10 > base_ * 7) clear();
    if (++passage_ == 0) {
      std::fill(counted_.begin(), counted_.end(), Counted{});
      passage_ = 1;
    }
    size_t room = 64;
    while (room < words * 2) room <<= 1;
    if (counted_.size() < room) counted_.assign(room, Counted{});
  }

  // Asks the memory for the slot where a word of hash h is looked for
  // first, so that looking a passage's words up one after another does
  // not wait on the memory for each (the table is larger than the caches).
  void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }

  // The number of the token of the word k, or kStop.
  uint32_t find(const WordKey& k) {
    const uint64_t h = k.hash;
    const uint32_t tag = static_cast<uint32_t>(h >> 40) << 8 | std::min<uint32_t>(k.len, 255);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.tag == tag && s.head == k.lo && (k.len <= 16 ? s.tail == k.hi : longText(s) == k.text())) return s.number;
      if (s.tag != 0) continue;
      // A passage may bring more words than the table has room for: it
      // grows then.
      if ((used_ + 1) * 10 > slots_.size() * 8) {
        grow();
        return find(k);
      }
      const std::string_view w = k.text();
      s.head = k.lo;
      s.tag = tag;  // never 0: a word has at least one byte
      if (w.size() > 16) {
        s.tail = uint64_t{long_.size()} << 24 | w.size();  // its offset, then its length (under kMaxLine)
        long_.append(w);
      } else {
        s.tail = k.hi;
      }
      if (isStopWord(w)) {
        s.number = kStop;
      } else {
        const std::string t = stem(w);
        s.number = vocab_.intern(t, TokenTable::hashOf(t));
      }
      used_++;
      return s.number;
    }
  }

  // Where the passage's count of token number is kept; first tells that
  // the passage has not had it before (the caller then sets the place).
  uint32_t& entryOf(uint32_t number, bool& first) {
    const size_t mask = counted_.size() - 1;
    for (size_t i = (number * 0x9E3779B1u) & mask;; i = (i + 1) & mask) {
      Counted& c = counted_[i];
      if (c.passage != passage_) {
        c = Counted{number, passage_, 0};
        first = true;
        return c.entry;
      }
      if (c.number == number) {
        first = false;
        return c.entry;
      }
    }
  }

 private:
  static constexpr size_t kMaxSlots = 1 << 19;  // 16 MB

  // A power of two: text compresses about fourfold and a word takes at
  // least three bytes of it, so a file seldom has as many distinct words
  // as two for each compressed byte (a passage with more grows the table).
  static size_t slotsFor(uint64_t bytes) {
    size_t n = 1 << 10;
    while (n < kMaxSlots && n < bytes * 2) n <<= 1;
    return n;
  }

  // The text of a word longer than 16 bytes.
  std::string_view longText(const Slot& s) const {
    return std::string_view(long_).substr(s.tail >> 24, s.tail & 0xFFFFFF);
  }

  // The hash of the word in s (see WordKey).
  uint64_t hashOf(const Slot& s) const {
    return (s.tag & 0xFF) > 16 ? TokenTable::hashOf(longText(s)) : WordKey::shortHash(s.head, s.tail);
  }

  void grow() {
    std::vector<Slot> old = hugeVector(slots_.size() * 2, Slot{});
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.tag == 0) continue;
      size_t i = hashOf(s) & mask;
      while (slots_[i].tag != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  void clear() {
    if (slots_.size() > base_)
      hugeVector(base_, Slot{}).swap(slots_);
    else
      std::fill(slots_.begin(), slots_.end(), Slot{});
    long_.clear();
    used_ = 0;
  }

  // A passage's distinct tokens: open addressing keyed by token number;
  // entries of earlier passages count as empty.
  struct Counted {
    uint32_t number = 0;
    uint32_t passage = 0;  // the passage (see nextPassage) it is of
    uint32_t entry = 0;    // where its count is in the batch
  };

  SharedVocab& vocab_;
  const size_t base_;  // the table's first size
  std::vector<Slot> slots_;
  std::string long_;  // the text of words longer than 16 bytes
  size_t used_ = 0;
  std::vector<Counted> counted_;
  uint32_t passage_ = 0;
};

// Passages with their tokens already cut, numbered and counted, so that the
// threads that read lines share the tokenizing work: each passage's
// distinct token numbers with their counts.
struct Batch {
  // The passages. Their text and anchor are where the batch's block of
  // lines holds them (kInLines), or else in text, back to back.
  struct Placed {
    int D, P;
    size_t t, tLen, a, aLen;
  };
  static constexpr size_t kInLines = size_t{1} << 63;
  std::vector<Placed> passages;
  std::string text;
  bool inLines = false;  // some passage is viewed in the block's lines
  std::vector<uint32_t> ids;   // per passage, its distinct token numbers...
  std::vector<uint16_t> tfs;   // ...with their counts
  std::vector<uint32_t> ends;  // where each passage's entries end in ids
  std::vector<uint16_t> lens;  // tokens per passage, capped
  size_t textRoom = 0;         // room made for text (the builder takes text itself)

  size_t size() const { return passages.size(); }
  // Room for a block of about bytes of lines, so that the reading threads
  // seldom grow it (what they grow comes from their own heaps, which keep it).
  void reserveFor(size_t bytes) {
    passages.reserve(bytes / 256);
    textRoom = bytes + bytes / 4;
    text.reserve(textRoom);
    ids.reserve(bytes / 6);
    tfs.reserve(bytes / 6);
    ends.reserve(bytes / 256);
    lens.reserve(bytes / 256);
  }
  // Empty again, keeping the room it has (batches are reused).
  void reset() {
    passages.clear();
    text.clear();
    inLines = false;
    text.reserve(textRoom);  // new room when the builder took the last text
    ids.clear();
    tfs.clear();
    ends.clear();
    lens.clear();
  }

  // Adds the passage of document D, page P, text T and anchor A. Where T
  // or A lie in lines (the block of lines the batch is read from), the
  // passage keeps them there; anything else is copied into text.
  void add(int D, int P, std::string_view T, std::string_view A, std::string_view lines, ThreadTokens& numbers) {
    // The passage's words are cut first and then looked up, each word's
    // slot asked for a few words ahead.
    Cut& cut = numbers.cut;
    cut.copy.clear();
    cut.words.clear();
    cut.keys.clear();
    cutWords(T, cut.copy, cut.words);
    const size_t count = cut.words.size();
    numbers.nextPassage(count);
    const char* const textEnd = T.data() + T.size();
    const char* const copyEnd = cut.copy.data() + cut.copy.size();
    for (const WordAt& w : cut.words)
      cut.keys.push_back(w.at & WordAt::kCopied ? WordKey::of(cut.copy.data() + (w.at & ~WordAt::kCopied), w.len, copyEnd)
                                                : WordKey::of(T.data() + w.at, w.len, textEnd));
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < std::min(kAhead, count); i++) numbers.prefetch(cut.keys[i].hash);
    size_t tokens = 0;
    for (size_t i = 0; i < count; i++) {
      if (i + kAhead < count) numbers.prefetch(cut.keys[i + kAhead].hash);
      const uint32_t number = numbers.find(cut.keys[i]);
      if (number == ThreadTokens::kStop) continue;
      tokens++;
      bool first;
      uint32_t& entry = numbers.entryOf(number, first);
      if (first) {
        entry = static_cast<uint32_t>(ids.size());
        ids.push_back(number);
        tfs.push_back(1);
      } else if (tfs[entry] < 65535) {
        tfs[entry]++;
      }
    }
    ends.push_back(static_cast<uint32_t>(ids.size()));
    lens.push_back(static_cast<uint16_t>(std::min<size_t>(tokens, 65535)));
    passages.push_back(Placed{D, P, place(T, lines), T.size(), place(A, lines), A.size()});
  }

 private:
  // Where s is kept: in lines when it lies there, else copied into text.
  size_t place(std::string_view s, std::string_view lines) {
    if (!lines.empty() && s.data() >= lines.data() && s.data() + s.size() <= lines.data() + lines.size()) {
      inLines = true;
      return static_cast<size_t>(s.data() - lines.data()) | kInLines;
    }
    const size_t at = text.size();
    text += s;
    return at;
  }
};

}  // namespace

namespace {

// The passages' text: each block of lines or of decoded text kept where it
// was made (a deque never moves what it holds), so views into it stay
// valid; owned by the index once built.
class TextStore {
 public:
  // Keeps s as it is; its bytes stay where they are.
  const char* adopt(std::string s) {
    blocks_.push_back(std::move(s));
    return blocks_.back().data();
  }

 private:
  std::deque<std::string> blocks_;
};

}  // namespace

// Collects passages in order, tokenizing each into a per-passage list of
// (token id, count); finish() lays the postings out flat.
class IndexBuilder {
 public:
  explicit IndexBuilder(std::vector<Doc> docs) {
    idx_.Docs = std::move(docs);
    starts_.push_back(0);
  }

  void reserve(size_t passages, size_t postings) {
    idx_.Chunks.reserve(passages);
    idx_.lens.reserve(passages);
    starts_.reserve(passages + 1);
    ids_.reserve(postings);
    tfs_.reserve(postings);
  }

  // A numbering of tokens for one reading thread (see Batch::add), for
  // about bytes of compressed passages.
  ThreadTokens numbers(uint64_t bytes) { return ThreadTokens(vocab_, bytes); }

  // Adds the batch's passages whose document exists, in order (numbered
  // first); the index takes over the batch's text, and the block of lines
  // it was read from (lines, emptied) when passages are viewed there.
  void add(Batch& b, std::string& lines) {
    const char* copied = b.text.empty() ? nullptr : text_->adopt(std::move(b.text));
    const char* inLines = b.inLines ? text_->adopt(std::move(lines)) : nullptr;
    lines.clear();
    auto at = [&](size_t place) {
      return place & Batch::kInLines ? inLines + (place & ~Batch::kInLines) : copied + place;
    };
    uint32_t from = 0;
    for (size_t i = 0; i < b.size(); i++) {
      const uint32_t to = b.ends[i];
      const Batch::Placed& c = b.passages[i];
      if (c.D >= 0 && c.D < static_cast<int>(idx_.Docs.size())) {
        const size_t first = ids_.size();
        ids_.insert(ids_.end(), b.ids.begin() + from, b.ids.begin() + to);
        tfs_.resize(ids_.size());
        uint16_t most = 0;
        for (uint32_t e = from; e < to; e++) {
          most = std::max(most, b.tfs[e]);
          tfs_[first + e - from] = static_cast<uint8_t>(std::min<uint16_t>(b.tfs[e], kBigCount));
        }
        if (most >= kBigCount)
          for (uint32_t e = from; e < to; e++)
            if (b.tfs[e] >= kBigCount) bigCounts_.push_back({first + e - from, b.tfs[e]});
        starts_.push_back(ids_.size());
        idx_.lens.push_back(b.lens[i]);
        sum_ += b.lens[i];
        idx_.Chunks.push_back(Passage{c.D, c.P, std::string_view(at(c.t), c.tLen),
                                      c.aLen ? std::string_view(at(c.a), c.aLen) : std::string_view()});
      }
      from = to;
    }
  }

 public:
  Index finish() {
    const size_t nchunks = idx_.Chunks.size();
    if (nchunks > 0) idx_.avgLen = sum_ / static_cast<double>(nchunks);
    auto owned = std::make_shared<Postings::Owned>();
    Postings::Owned& p = *owned;
    const size_t nvocab = sortVocabulary(p);
    layOut(p, nvocab);
    std::vector<uint32_t>().swap(tokenAt_);
    std::vector<uint32_t>().swap(ids_);
    std::vector<uint8_t>().swap(tfs_);
    std::vector<BigCount>().swap(bigCounts_);
    std::vector<uint64_t>().swap(starts_);
    idx_.post.owned_ = std::move(owned);
    idx_.post.viewOwned();

    fillRankAids(idx_);
    idx_.storage = std::move(text_);
    return std::move(idx_);
  }

  // The vocabulary in sorted order into p (text and ends); tokenAt_ then
  // gives the token at each place, by its dense number (see dense). Tokens
  // are put in buckets by their first byte, which are sorted on every core
  // at once.
  size_t sortVocabulary(Postings::Owned& p) {
    struct Tok {
      std::string_view t;
      uint32_t id;
    };
    std::array<size_t, 257> start{};
    size_t nvocab = 0;
    for (uint32_t k = 0; k < SharedVocab::kShards; k++) {
      nvocab += vocab_.shardSize(k);
      for (uint32_t j = 0; j < vocab_.shardSize(k); j++)
        start[static_cast<unsigned char>(vocab_.token(j << SharedVocab::kShardBits | k)[0]) + 1]++;
    }
    for (size_t b = 0; b < 256; b++) start[b + 1] += start[b];
    std::vector<Tok> toks(nvocab);
    std::array<size_t, 256> fill;
    std::copy(start.begin(), start.end() - 1, fill.begin());
    for (uint32_t k = 0; k < SharedVocab::kShards; k++)
      for (uint32_t j = 0; j < vocab_.shardSize(k); j++) {
        const uint32_t id = j << SharedVocab::kShardBits | k;
        const std::string_view t = vocab_.token(id);
        toks[fill[static_cast<unsigned char>(t[0])]++] = Tok{t, id};
      }
    inParallel(256, [&](size_t b) {
      std::sort(toks.begin() + static_cast<ptrdiff_t>(start[b]), toks.begin() + static_cast<ptrdiff_t>(start[b + 1]),
                [](const Tok& x, const Tok& y) { return x.t < y.t; });
    });
    for (uint32_t k = 0, at = 0; k < SharedVocab::kShards; k++) {
      shardBase_[k] = at;
      at += static_cast<uint32_t>(vocab_.shardSize(k));
    }
    tokenAt_.resize(nvocab);
    size_t bytes = 0;
    for (const Tok& t : toks) bytes += t.t.size();
    p.text.reserve(bytes);
    p.textOff.reserve(nvocab + 1);
    for (uint32_t r = 0; r < nvocab; r++) {
      tokenAt_[r] = dense(toks[r].id);
      p.text += toks[r].t;
      p.textOff.push_back(static_cast<uint32_t>(p.text.size()));
    }
    std::vector<Tok>().swap(toks);
    vocab_.clear();
    return nvocab;
  }

  // A token's number in the shared vocabulary as a number below the
  // vocabulary's size: the shards one after another.
  uint32_t dense(uint32_t id) const {
    return shardBase_[id & SharedVocab::kShardMask] + (id >> SharedVocab::kShardBits);
  }

  // The posting lists, in two passes over the passages (sizes, then
  // bytes), the passages cut into pieces that are walked on every core at
  // once. A list's first posting in a piece stores its gap from the token's
  // last passage in the pieces before, which is known only once every piece
  // is counted: its size is added, and where each piece writes each list
  // found, between the passes.
  void layOut(Postings::Owned& p, size_t nvocab) {
    const size_t nchunks = idx_.Chunks.size();
    // Each piece keeps 24 bytes per token: as many pieces as cores, within
    // a bound on that memory.
    constexpr size_t kPerToken = 24, kBudget = size_t{96} << 20;
    const size_t pieces =
        std::clamp<size_t>(std::min(platform::usableCores(), kBudget / std::max<size_t>(1, nvocab * kPerToken)), 1,
                           std::max<size_t>(1, nchunks));
    // Cut where the entries are shared evenly.
    std::vector<size_t> cut(pieces + 1, nchunks);
    cut[0] = 0;
    for (size_t i = 1; i < pieces; i++) {
      const uint64_t want = ids_.size() * i / pieces;
      cut[i] = static_cast<size_t>(
          std::lower_bound(starts_.begin(), starts_.begin() + static_cast<ptrdiff_t>(nchunks), want) - starts_.begin());
      cut[i] = std::max(cut[i], cut[i - 1]);
    }
    // A token's figures in one piece, side by side: each posting touches
    // one place.
    struct Tok {
      uint64_t bytes = 0;  // its bytes in the piece but the first gap's; then where the piece writes it
      uint32_t count = 0;  // its postings in the piece
      int32_t first = -1;  // its first passage in the piece; then its last passage before the piece
      int32_t last = -1;   // its last passage in the piece
    };
    std::vector<std::vector<Tok>> piece(pieces);
    // The count of entry e; big is where bigCounts_ was last looked at,
    // from the piece's first entry on (entries are taken in order).
    auto countAt = [&](size_t e, size_t& big) -> uint16_t {
      const uint8_t tf = tfs_[e];
      if (tf < kBigCount) return tf;
      while (bigCounts_[big].entry < e) big++;
      return bigCounts_[big].tf;
    };
    auto firstBig = [&](size_t i) {
      return static_cast<size_t>(std::lower_bound(bigCounts_.begin(), bigCounts_.end(), starts_[cut[i]],
                                                  [](const BigCount& b, uint64_t e) { return b.entry < e; }) -
                                 bigCounts_.begin());
    };
    constexpr size_t kAhead = 16;
    inParallel(pieces, [&](size_t i) {
      std::vector<Tok>& pc = piece[i];
      pc = hugeVector(nvocab, Tok{});
      const size_t end = starts_[cut[i + 1]];
      size_t big = firstBig(i);
      for (size_t c = cut[i]; c < cut[i + 1]; c++) {
        const auto passage = static_cast<int32_t>(c);
        for (size_t e = starts_[c]; e < starts_[c + 1]; e++) {
          // The tokens' figures are looked up at random: asked for ahead.
          if (e + kAhead < end) __builtin_prefetch(&pc[dense(ids_[e + kAhead])]);
          Tok& t = pc[dense(ids_[e])];
          const uint16_t tf = countAt(e, big);
          uint64_t size = tf > 1 ? varintLen(tf) : 0;
          if (t.count++ == 0)
            t.first = passage;
          else
            size += varintLen(static_cast<uint64_t>(passage - t.last) << 1);
          t.bytes += size;
          t.last = passage;
        }
      }
    });
    // Per token, across the pieces in order: the first gaps (each piece's
    // size made whole), the list's frequency and size; then, once the lists'
    // places are known, where each piece writes in them.
    p.df.assign(nvocab, 0);
    p.byteOff.resize(nvocab + 1);
    p.byteOff[0] = 0;
    constexpr size_t kTokens = 1 << 14;
    const size_t parts = (nvocab + kTokens - 1) / kTokens;
    inParallel(parts, [&](size_t part) {
      for (size_t r = part * kTokens; r < std::min(nvocab, (part + 1) * kTokens); r++) {
        int64_t before = -1;
        uint32_t df = 0;
        uint64_t bytes = 0;
        for (std::vector<Tok>& pc : piece) {
          Tok& t = pc[tokenAt_[r]];
          if (t.count == 0) continue;
          df += t.count;
          t.bytes += varintLen(static_cast<uint64_t>(t.first - before) << 1);
          bytes += t.bytes;
          t.first = static_cast<int32_t>(before);
          before = t.last;
        }
        p.df[r] = df;
        p.byteOff[r + 1] = bytes;
      }
    });
    for (size_t r = 0; r < nvocab; r++) p.byteOff[r + 1] += p.byteOff[r];
    inParallel(parts, [&](size_t part) {
      for (size_t r = part * kTokens; r < std::min(nvocab, (part + 1) * kTokens); r++) {
        uint64_t at = p.byteOff[r];
        for (std::vector<Tok>& pc : piece) {
          Tok& t = pc[tokenAt_[r]];
          if (t.count == 0) continue;
          const uint64_t size = t.bytes;
          t.bytes = at;
          at += size;
        }
      }
    });
    // Written at as many places at once as there are tokens.
    p.bytes.reserve(p.byteOff[nvocab]);
    platform::preferHugePages(p.bytes.data(), p.byteOff[nvocab]);
    p.bytes.resize(p.byteOff[nvocab]);
    inParallel(pieces, [&](size_t i) {
      std::vector<Tok>& pc = piece[i];
      const size_t end = starts_[cut[i + 1]];
      size_t big = firstBig(i);
      for (size_t c = cut[i]; c < cut[i + 1]; c++) {
        const auto passage = static_cast<int32_t>(c);
        for (size_t e = starts_[c]; e < starts_[c + 1]; e++) {
          // A figure ahead, and where a nearer one writes (its figure asked for already).
          if (e + kAhead < end) __builtin_prefetch(&pc[dense(ids_[e + kAhead])]);
          if (e + kAhead / 2 < end) __builtin_prefetch(p.bytes.data() + pc[dense(ids_[e + kAhead / 2])].bytes, 1);
          // first: the last passage before the piece, to begin with; bytes: where to write.
          Tok& t = pc[dense(ids_[e])];
          const uint16_t tf = countAt(e, big);
          uint8_t* out = putVarint(p.bytes.data() + t.bytes,
                                   static_cast<uint64_t>(static_cast<int64_t>(passage) - t.first) << 1 | (tf > 1));
          if (tf > 1) out = putVarint(out, tf);
          t.bytes = static_cast<uint64_t>(out - p.bytes.data());
          t.first = passage;
        }
      }
    });
  }

 private:
  static size_t varintLen(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      n++;
    }
    return n;
  }
  static uint8_t* putVarint(uint8_t* out, uint64_t v) {
    while (v >= 0x80) {
      *out++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *out++ = static_cast<uint8_t>(v);
    return out;
  }

  Index idx_;
  std::shared_ptr<TextStore> text_ = std::make_shared<TextStore>();
  double sum_ = 0;
  SharedVocab vocab_;
  std::array<uint32_t, SharedVocab::kShards> shardBase_{};  // where each shard's tokens begin (see dense)
  std::vector<uint32_t> tokenAt_;  // per place in the sorted vocabulary, its token (dense)
  std::vector<uint32_t> ids_;      // per passage, its distinct token numbers...
  // ...with their counts: one of kBigCount or more is kept as kBigCount,
  // and whole in bigCounts_ (in entry order), which few passages need.
  static constexpr uint8_t kBigCount = 255;
  struct BigCount {
    uint64_t entry;
    uint16_t tf;
  };
  std::vector<uint8_t> tfs_;
  std::vector<BigCount> bigCounts_;
  std::vector<uint64_t> starts_;   // passage i's entries are [starts_[i], starts_[i+1])
};

void fillRankAids(Index& idx) {
  idx.titleTok.assign(idx.Docs.size(), {});
  for (size_t j = 0; j < idx.Docs.size(); j++)
    forEachToken(idx.Docs[j].Title + " " + idx.Docs[j].Folder, [&](std::string_view t) { idx.titleTok[j].emplace(t); });
  RankAids& a = idx.aids = RankAids{};
  const size_t n = idx.Chunks.size();
  a.docOf.resize(n);
  a.anchorOf.assign(n, -1);
  std::unordered_map<std::string_view, int32_t> anchorNo;
  uint16_t longest = 0;
  for (size_t c = 0; c < n; c++) {
    const Passage& ch = idx.Chunks[c];
    a.docOf[c] = ch.D;
    longest = std::max(longest, idx.lens[c]);
    if (ch.A.empty()) continue;
    auto [it, added] = anchorNo.emplace(ch.A, static_cast<int32_t>(a.anchors.size()));
    if (added) {
      a.anchors.emplace_back(ch.A);
      std::string spaced(ch.A);
      std::replace(spaced.begin(), spaced.end(), '-', ' ');
      a.anchorTokens.push_back(Tokenize(spaced));
    }
    a.anchorOf[c] = it->second;
  }
  a.guide.resize(idx.Docs.size());
  for (size_t d = 0; d < idx.Docs.size(); d++) a.guide[d] = isGuide(idx.Docs[d]);
  std::map<std::string_view, std::vector<int32_t>> titles;
  for (size_t d = 0; d < idx.titleTok.size(); d++)
    for (const auto& t : idx.titleTok[d]) titles[t].push_back(static_cast<int32_t>(d));
  for (auto& [t, docs] : titles) {
    a.titleWords.emplace_back(t);
    a.titleDocs.push_back(std::move(docs));
  }
  a.norm.resize(static_cast<size_t>(longest) + 1);
  for (size_t len = 0; len < a.norm.size(); len++)
    a.norm[len] = 1.2 * (0.25 + 0.75 * static_cast<double>(len) / idx.avgLen);
}

Index buildIndex(std::vector<Doc> docs, std::vector<Chunk> chunks) {
  IndexBuilder b(std::move(docs));
  Batch batch;
  uint64_t text = 0;
  for (const Chunk& c : chunks) text += c.T.size();
  ThreadTokens numbers = b.numbers(text / 4);
  for (const Chunk& c : chunks) batch.add(c.D, c.P, c.T, c.A, {}, numbers);
  std::string noLines;
  b.add(batch, noLines);
  return b.finish();
}

namespace {

constexpr size_t kBlock = 1 << 20;

// The passages of one block of lines (each ending in "\n", the last one
// perhaps not) into batch. Lines are taken as the line reader takes them:
// a "\r" before the line end is dropped, and a line longer than kMaxLine
// ends reading (false), keeping the lines before it. Passages the quick
// reader takes keep their text where it is in the block.
bool readBlock(boost::json::parser& parser, ChunkView& v, Chunk& c, ThreadTokens& numbers, std::string_view block,
               int ndocs, Batch& batch) {
  batch.reset();
  const std::string_view lines = block;
  while (!block.empty()) {
    const size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    if (line.size() > kMaxLine) return false;
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (quickChunkView(line, v)) {
      if (v.D >= 0 && v.D < ndocs) batch.add(v.D, v.P, v.T, v.A, lines, numbers);
    } else if (parseChunk(parser, line, c) && c.D >= 0 && c.D < ndocs) {
      batch.add(c.D, c.P, c.T, c.A, {}, numbers);
    }
  }
  return true;
}

// The passages of the file (size bytes) from offset on, through three
// stages that overlap: one thread inflates the file and packs its lines
// into blocks (the line reader's own rules: "\r" dropped, a last line
// without its end kept, reading ends at damaged data or an over-long line,
// keeping what came before); the processor's cores decode and tokenize
// blocks at once; the caller adds them to the index in file order.
Status streamPassages(const std::string& file, uint64_t offset, uint64_t size, int ndocs, IndexBuilder& builder) {
  auto opened = GzipLineReader::open(file, kMaxLine, offset);
  if (!opened) return fail(opened.error());
  std::unique_ptr<GzipLineReader> reader = std::move(opened.value());

  const size_t workers = platform::usableCores();
  const size_t window = workers * 2 + 2;  // blocks read but not yet added, at most
  struct Slot {
    std::string lines;
    Batch batch;
    bool ready = false;  // batch waits for the builder
  };
  std::vector<Slot> ring(window);
  std::mutex mu;
  std::condition_variable changed;
  size_t read = 0, taken = 0, added = 0;  // blocks so far at each stage, guarded by mu
  bool ended = false;                     // no more blocks will come, guarded by mu
  // Batches are made here with room for a block, so that the reading
  // threads seldom grow them (what they grow comes from their own heaps,
  // which keep it after loading).
  for (Slot& slot : ring) {
    slot.batch.reserveFor(kBlock + kBlock / 8);
    slot.lines.reserve(kBlock + (64 << 10));
  }

  std::thread inflater([&] {
    std::string lines;
    lines.reserve(kBlock + (64 << 10));
    auto hand = [&] {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return read < added + window; });
      Slot& slot = ring[read % window];
      slot.lines.swap(lines);
      read++;
      changed.notify_all();
      // What comes back may have been taken by the index.
      lock.unlock();
      lines.reserve(kBlock + (64 << 10));
    };
    std::string_view line;
    while (reader->next(line)) {
      lines.append(line).push_back('\n');
      if (lines.size() >= kBlock) {
        hand();
        lines.clear();
      }
    }
    if (!lines.empty()) hand();
    std::lock_guard lock(mu);
    ended = true;
    changed.notify_all();
  });

  auto work = [&] {
    boost::json::parser parser;
    ChunkView v;
    Chunk c;
    ThreadTokens numbers = builder.numbers(size - std::min(offset, size));
    for (;;) {
      size_t k;
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return taken < read || ended; });
        if (taken == read) return;
        k = taken++;
      }
      Slot& slot = ring[k % window];                                 // this thread's until marked ready
      readBlock(parser, v, c, numbers, slot.lines, ndocs, slot.batch);  // the reader kept lines short
      std::lock_guard lock(mu);
      slot.ready = true;
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (size_t w = 0; w < workers; w++) pool.emplace_back(work);

  for (;;) {
    Slot* slot;
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return ring[added % window].ready || (ended && added == read); });
      if (!ring[added % window].ready) break;
      slot = &ring[added % window];
    }
    builder.add(slot->batch, slot->lines);
    std::lock_guard lock(mu);
    slot->ready = false;
    added++;
    changed.notify_all();
  }
  inflater.join();
  for (auto& t : pool) t.join();
  return {};
}

// n bytes of fd at offset at into to; false when they cannot all be read.
bool readAt(int fd, uint64_t at, unsigned char* to, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, to + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The passages of a file written in members that name their length (see
// util/gzip_members.h), each member inflated and read on whichever core is
// free, the batches added in file order. Returns where the rest of the file
// must be read as a plain stream: at the first place where no member of that
// kind starts (a file made elsewhere, or members appended by other means), at
// a damaged member or one not cut at a line end; nullopt when the file is
// read to its end (or to an over-long line, which ends reading).
std::optional<uint64_t> memberPassages(std::FILE* file, uint64_t fileSize, int ndocs, IndexBuilder& builder) {
  const int fd = fileno(file);
  const size_t workers = platform::usableCores();
  const size_t window = workers * 2 + 2;  // members claimed but not yet added, at most
  struct Slot {
    std::string lines;
    Batch batch;
    uint64_t offset = 0;
    bool ready = false;    // batch waits for the builder
    bool damaged = false;  // to be read as a stream from offset
    bool tooLong = false;  // reading ends after this batch
  };
  std::vector<Slot> ring(window);
  std::mutex mu;
  std::condition_variable changed;
  uint64_t next = 0;                 // where the next member starts, guarded by mu
  size_t claimed = 0, added = 0;     // members so far at each stage, guarded by mu
  bool chainEnded = false;           // no more members will be claimed, guarded by mu
  bool halted = false;               // the builder stopped taking batches, guarded by mu
  std::optional<uint64_t> resumeAt;  // guarded by mu
  for (Slot& slot : ring) slot.batch.reserveFor(kBlock + kBlock / 8);

  auto work = [&] {
    boost::json::parser parser;
    ChunkView v;
    Chunk c;
    ThreadTokens numbers = builder.numbers(fileSize);
    std::vector<unsigned char> packed;
    for (;;) {
      size_t k;
      GzipMember member;
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return halted || chainEnded || claimed < added + window; });
        if (halted || chainEnded) return;
        if (next == fileSize) {
          chainEnded = true;
          changed.notify_all();
          return;
        }
        // The header is read under the lock: the next member is found from it.
        unsigned char head[kGzipMemberHeader];
        std::optional<GzipMember> m;
        if (fileSize - next >= kGzipMemberHeader && readAt(fd, next, head, sizeof head))
          m = readGzipMemberHeader(head, next, fileSize);
        if (!m) {
          resumeAt = next;
          chainEnded = true;
          changed.notify_all();
          return;
        }
        member = *m;
        next += member.length;
        k = claimed++;
      }
      Slot& slot = ring[k % window];  // this thread's until marked ready
      slot.offset = member.offset;
      packed.resize(member.length);
      slot.damaged = !readAt(fd, member.offset, packed.data(), packed.size()) ||
                     !inflateGzipMember(packed, member, slot.lines) ||
                     // A member but the last one ends at a line end.
                     (member.offset + member.length < fileSize && !slot.lines.empty() && slot.lines.back() != '\n');
      slot.tooLong = !slot.damaged && !readBlock(parser, v, c, numbers, slot.lines, ndocs, slot.batch);
      std::lock_guard lock(mu);
      slot.ready = true;
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (size_t w = 0; w < workers; w++) pool.emplace_back(work);

  for (;;) {
    Slot* slot;
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return ring[added % window].ready || (chainEnded && added == claimed); });
      if (!ring[added % window].ready) break;
      slot = &ring[added % window];
      if (slot->damaged) {
        resumeAt = slot->offset;
        break;
      }
    }
    builder.add(slot->batch, slot->lines);
    std::lock_guard lock(mu);
    slot->ready = false;
    added++;
    changed.notify_all();
    if (slot->tooLong) {
      resumeAt.reset();
      break;
    }
  }
  {
    std::lock_guard lock(mu);
    halted = true;
    changed.notify_all();
  }
  for (auto& t : pool) t.join();
  // A damaged member or an over-long line before the end of the chain wins
  // over where the chain ended.
  return resumeAt;
}

// The passages of the file: in parallel members where the file has them,
// as a stream from where it has not.
Status readPassages(const std::string& file, int ndocs, IndexBuilder& builder) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rbe"), &std::fclose);
  if (!f) return fail("open " + file + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fileno(f.get()), &st) != 0) return fail("open " + file + ": " + std::strerror(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  // A file that does not begin with such a member is read as a stream at
  // once, without starting the member readers.
  unsigned char head[kGzipMemberHeader];
  if (!readAt(fileno(f.get()), 0, head, sizeof head) || !readGzipMemberHeader(head, 0, size))
    return streamPassages(file, 0, size, ndocs, builder);
  std::optional<uint64_t> rest = memberPassages(f.get(), size, ndocs, builder);
  if (!rest) return {};
  return streamPassages(file, *rest, size, ndocs, builder);
}

}  // namespace

fh::Result<Index> LoadIndex(const std::string& folder) {
  auto docs = readDocs(folder + "/docs.json");
  if (!docs) return fail(docs.error());
  const int ndocs = static_cast<int>(docs->size());
  const std::string file = folder + "/chunks.jsonl.gz";
  IndexBuilder builder(std::move(docs.value()));
  // Room for what a file of this size usually holds, so that the large
  // arrays are not copied as they grow; unused room is never touched.
  std::error_code ec;
  auto compressed = static_cast<size_t>(std::filesystem::file_size(file, ec));
  if (!ec) builder.reserve(compressed / 256, compressed / 3);

  if (Status st = readPassages(file, ndocs, builder); !st) return fail(st.error());
  Index index = builder.finish();
  // The reading threads' blocks are gone: their memory goes back to the
  // system rather than staying with the allocator.
  malloc_trim(0);
  return index;
}

size_t Postings::lowerBound(std::string_view t) const {
  size_t lo = 0, hi = size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (token(mid) < t)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

PostingList Postings::find(std::string_view t) const {
  size_t i = lowerBound(t);
  if (i < size() && token(i) == t) return list(i);
  return PostingList();
}

std::vector<posting> Postings::at(std::string_view t) const {
  size_t i = lowerBound(t);
  if (i >= size() || token(i) != t) throw std::out_of_range("no such token");
  return list(i).decode();
}

size_t Postings::memoryBytes() const {
  return text_.size() + textOff_.size() * 4 + byteOff_.size() * 8 + df_.size() * 4 + bytes_.size();
}

void Postings::viewOwned() {
  text_ = owned_->text;
  textOff_ = owned_->textOff;
  byteOff_ = owned_->byteOff;
  df_ = owned_->df;
  bytes_ = owned_->bytes;
}

Postings Postings::view(std::string_view vocabulary, std::span<const uint32_t> tokenEnds,
                        std::span<const uint64_t> listEnds, std::span<const uint32_t> frequencies,
                        std::span<const uint8_t> lists) {
  Postings p;
  p.text_ = vocabulary;
  p.textOff_ = tokenEnds;
  p.byteOff_ = listEnds;
  p.df_ = frequencies;
  p.bytes_ = lists;
  return p;
}

std::vector<posting> PostingList::decode() const {
  std::vector<posting> out;
  out.reserve(df_);
  forEach([&](int32_t c, uint16_t tf) { out.push_back(posting{c, tf}); });
  return out;
}

bool isGuide(const Doc& d) { return iendsWith(d.Path, ".html"); }

std::string docLink(const Doc& d, const Passage& c) {
  std::string link = "/lib/" + escapePath(d.Path);
  if (!c.A.empty())
    link += "#" + std::string(c.A);
  else if (c.P > 0)
    link += "#page=" + std::to_string(c.P);
  return link;
}

}  // namespace fh::search
