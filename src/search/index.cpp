#include "search/index.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "search/words.h"
#include "util/gzip_lines.h"
#include "util/strings.h"

namespace fh::search {

namespace {

constexpr size_t kMaxLine = 8 << 20;

std::string stringField(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Reads an integer field; nullopt when present but not an integer.
bool intField(const boost::json::object& o, std::string_view key, int& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (v->is_int64()) {
    out = static_cast<int>(v->get_int64());
    return v->get_int64() == out;
  }
  if (v->is_uint64()) {
    out = static_cast<int>(v->get_uint64());
    return v->get_uint64() == static_cast<uint64_t>(out);
  }
  return false;
}

fh::Result<std::vector<Doc>> readDocs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(ss.str(), ec);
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

// Collects passages in order, tokenizing each into a per-passage list of
// (token id, count); finish() lays the postings out flat.
class IndexBuilder {
 public:
  explicit IndexBuilder(std::vector<Doc> docs) {
    idx_.Docs = std::move(docs);
    starts_.push_back(0);
  }

  void add(Chunk&& c) {
    if (c.D < 0 || c.D >= static_cast<int>(idx_.Docs.size())) return;
    scratch_.clear();
    forEachToken(c.T, [this](std::string_view t) { scratch_.push_back(intern(t)); });
    std::sort(scratch_.begin(), scratch_.end());
    for (size_t i = 0; i < scratch_.size();) {
      size_t j = i;
      while (j < scratch_.size() && scratch_[j] == scratch_[i]) j++;
      ids_.push_back(scratch_[i]);
      tfs_.push_back(static_cast<uint16_t>(std::min<size_t>(j - i, 65535)));
      i = j;
    }
    starts_.push_back(ids_.size());
    uint16_t len = static_cast<uint16_t>(std::min<size_t>(scratch_.size(), 65535));
    idx_.lens.push_back(len);
    sum_ += len;
    idx_.Chunks.push_back(std::move(c));
  }

  Index finish() {
    const size_t nchunks = idx_.Chunks.size();
    if (nchunks > 0) idx_.avgLen = sum_ / static_cast<double>(nchunks);

    // Sorted vocabulary: rank[id] is the token's place in it.
    const size_t nvocab = names_.size();
    std::vector<uint32_t> order(nvocab);
    for (uint32_t i = 0; i < nvocab; i++) order[i] = i;
    std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) { return *names_[a] < *names_[b]; });
    std::vector<uint32_t> rank(nvocab);
    Postings& p = idx_.post;
    p.textOff_.reserve(nvocab + 1);
    for (uint32_t r = 0; r < nvocab; r++) {
      rank[order[r]] = r;
      p.text_ += *names_[order[r]];
      p.textOff_.push_back(static_cast<uint32_t>(p.text_.size()));
    }
    vocab_.clear();
    names_.clear();

    // Two passes in chunk order: sizes, then bytes.
    p.df_.assign(nvocab, 0);
    std::vector<int64_t> last(nvocab, -1);
    std::vector<uint64_t> size(nvocab, 0);
    for (size_t c = 0; c < nchunks; c++) {
      for (size_t e = starts_[c]; e < starts_[c + 1]; e++) {
        uint32_t r = rank[ids_[e]];
        uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(c) - last[r]) << 1 | (tfs_[e] > 1);
        size[r] += varintLen(v) + (tfs_[e] > 1 ? varintLen(tfs_[e]) : 0);
        last[r] = static_cast<int64_t>(c);
        p.df_[r]++;
      }
    }
    p.byteOff_.resize(nvocab + 1);
    p.byteOff_[0] = 0;
    for (size_t r = 0; r < nvocab; r++) p.byteOff_[r + 1] = p.byteOff_[r] + size[r];
    p.bytes_.resize(p.byteOff_[nvocab]);
    std::vector<uint64_t>& cursor = size;
    for (size_t r = 0; r < nvocab; r++) cursor[r] = p.byteOff_[r];
    std::fill(last.begin(), last.end(), -1);
    for (size_t c = 0; c < nchunks; c++) {
      for (size_t e = starts_[c]; e < starts_[c + 1]; e++) {
        uint32_t r = rank[ids_[e]];
        uint8_t* out = p.bytes_.data() + cursor[r];
        uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(c) - last[r]) << 1 | (tfs_[e] > 1);
        out = putVarint(out, v);
        if (tfs_[e] > 1) out = putVarint(out, tfs_[e]);
        cursor[r] = static_cast<uint64_t>(out - p.bytes_.data());
        last[r] = static_cast<int64_t>(c);
      }
    }
    std::vector<uint32_t>().swap(ids_);
    std::vector<uint16_t>().swap(tfs_);
    std::vector<uint64_t>().swap(starts_);

    idx_.titleTok.resize(idx_.Docs.size());
    for (size_t j = 0; j < idx_.Docs.size(); j++)
      forEachToken(idx_.Docs[j].Title + " " + idx_.Docs[j].Folder,
                   [&](std::string_view t) { idx_.titleTok[j].emplace(t); });
    return std::move(idx_);
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  uint32_t intern(std::string_view t) {
    auto it = vocab_.find(t);
    if (it != vocab_.end()) return it->second;
    auto id = static_cast<uint32_t>(names_.size());
    auto ins = vocab_.emplace(std::string(t), id).first;
    names_.push_back(&ins->first);
    return id;
  }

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
  double sum_ = 0;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> vocab_;
  std::vector<const std::string*> names_;  // by token id
  std::vector<uint32_t> scratch_;
  std::vector<uint32_t> ids_;   // per passage, its distinct token ids...
  std::vector<uint16_t> tfs_;   // ...with their counts
  std::vector<uint64_t> starts_;  // passage i's entries are [starts_[i], starts_[i+1])
};

namespace {

// Passages handed from the reading thread to the indexing thread.
class ChunkQueue {
 public:
  using Batch = std::vector<Chunk>;
  void push(Batch b) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return q_.size() < kMax; });
    q_.push_back(std::move(b));
    notEmpty_.notify_one();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_one();
  }
  bool pop(Batch& b) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    b = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return true;
  }

 private:
  static constexpr size_t kMax = 8;
  std::mutex mu_;  // guards everything below
  std::condition_variable notEmpty_, notFull_;
  std::deque<Batch> q_;
  bool closed_ = false;
};

// Decodes one line; false when it is not a passage.
bool parseChunk(boost::json::parser& parser, std::string_view line, Chunk& c) {
  boost::system::error_code ec;
  parser.reset();
  parser.write(line.data(), line.size(), ec);
  if (ec) return false;
  boost::json::value v = parser.release();
  if (!v.is_object()) return false;
  const auto& o = v.get_object();
  if (!intField(o, "d", c.D) || !intField(o, "p", c.P)) return false;
  c.T = stringField(o, "t");
  c.A = stringField(o, "a");
  return true;
}

}  // namespace

Index buildIndex(std::vector<Doc> docs, std::vector<Chunk> chunks) {
  IndexBuilder b(std::move(docs));
  for (auto& c : chunks) b.add(std::move(c));
  return b.finish();
}

fh::Result<Index> LoadIndex(const std::string& folder) {
  auto docs = readDocs(folder + "/docs.json");
  if (!docs) return fail(docs.error());
  auto opened = GzipLineReader::open(folder + "/chunks.jsonl.gz", kMaxLine);
  if (!opened) return fail(opened.error());
  std::unique_ptr<GzipLineReader> reader = std::move(opened.value());

  // One thread inflates and decodes lines while this one tokenizes.
  ChunkQueue queue;
  std::thread producer([&] {
    boost::json::parser parser;
    std::string_view line;
    ChunkQueue::Batch batch;
    while (reader->next(line)) {
      Chunk c;
      if (!parseChunk(parser, line, c)) continue;
      batch.push_back(std::move(c));
      if (batch.size() == 512) queue.push(std::exchange(batch, {}));
    }
    if (!batch.empty()) queue.push(std::move(batch));
    queue.close();
  });
  IndexBuilder builder(std::move(docs.value()));
  ChunkQueue::Batch batch;
  while (queue.pop(batch))
    for (auto& c : batch) builder.add(std::move(c));
  producer.join();
  return builder.finish();
}

size_t Postings::lowerBound(std::string_view t) const {
  size_t lo = 0, hi = size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (token(mid) < t) lo = mid + 1;
    else hi = mid;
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
  return text_.capacity() + textOff_.capacity() * 4 + byteOff_.capacity() * 8 + df_.capacity() * 4 +
         bytes_.capacity();
}

std::vector<posting> PostingList::decode() const {
  std::vector<posting> out;
  out.reserve(df_);
  forEach([&](int32_t c, uint16_t tf) { out.push_back(posting{c, tf}); });
  return out;
}

bool isGuide(const Doc& d) { return iendsWith(d.Path, ".html"); }

std::string docLink(const Doc& d, const Chunk& c) {
  std::string link = "/lib/" + escapePath(d.Path);
  if (!c.A.empty()) link += "#" + c.A;
  else if (c.P > 0) link += "#page=" + std::to_string(c.P);
  return link;
}

}  // namespace fh::search
