/*
 * Turns a loaded index into one flat run of bytes and back. The image is a fixed header followed
 * by nine sections, each starting at a multiple of 8. Writing walks the index through a callback
 * that fills a string or a file, and puts the header in last, because offsets, total size and hash
 * are known only then. Reading checks sizes, offsets and contents before building an index whose
 * vocabulary, posting lists and passage text are views into the image, so the bytes must live as
 * long as that index. Loading tries the image first and falls back to the index files.
 */
#include "search/image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "search/parallel.h"
#include "util/files.h"

namespace fh::search {

namespace {

constexpr char kMagic[8] = {'F', 'H', 'S', 'I', 'D', 'X', '\0', '\1'};
// Readers accept only an equal number, so any change to Header, the records, the sections or the
// posting encoding needs a new one.
constexpr uint32_t kVersion = 1;
// Stored as a native integer: a machine of the other byte order reads it as 0x04030201 and refuses
// the image.
constexpr uint32_t kEndian = 0x01020304;
constexpr size_t kHeadBytes = 64 << 10;

// The values index Header's off and len. A new section must come before kSections, which sizes
// both arrays and so also moves the start of the body.
enum Section { kDocs, kPassages, kText, kLens, kVocab, kTokenEnds, kListEnds, kFreq, kLists, kSections };

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t endian;
  uint64_t fileSize;
  uint64_t hash;  // of every byte after the header
  ImageKey key;
  uint64_t docs, chunks, vocab;
  // Counted from the start of the image, header included; len leaves out the padding before the
  // next section.
  uint64_t off[kSections];
  uint64_t len[kSections];
};
static_assert(sizeof(Header) % 8 == 0);

// No offsets are kept: a document's strings are found by adding up the lengths of all strings
// before them, in the order title, path, folder, desc.
struct DocRec {
  uint32_t title, path, folder, desc;  // lengths of the strings that follow all records
  double w;
};
struct PassageRec {
  int32_t d, p;
  uint64_t t;  // offset in the text section
  uint32_t tLen, aLen;
  // Offset of the anchor in the text section, apart from t because neighbouring passages can share
  // one anchor; 0 when aLen is 0.
  uint64_t a;
};
// These sizes leave no padding inside the records, which are written as raw memory, and keep
// arrays of them 8-aligned.
static_assert(sizeof(DocRec) == 24 && sizeof(PassageRec) == 32);

// Writes the body in sections, 8-aligned, hashing as it goes.
class Writer {
 public:
  explicit Writer(std::function<Status(std::string_view)> put) : put_(std::move(put)) {
    XXH3_64bits_reset(&state_);
    // The header is never put through the writer, but counting it makes every position an offset
    // into the whole image.
    pos_ = sizeof(Header);
  }
  Status bytes(std::string_view b) {
    if (b.empty()) return {};
    XXH3_64bits_update(&state_, b.data(), b.size());
    pos_ += b.size();
    return put_(b);
  }
  template <class T>
  Status array(std::span<const T> a) {
    return bytes(std::string_view(reinterpret_cast<const char*>(a.data()), a.size_bytes()));
  }
  Status align() {
    static const char zeros[8] = {};
    // At position 13 this adds 3 zeros, at 16 none. The zeros pass through bytes(), so the hash
    // covers them too.
    return bytes(std::string_view(zeros, (8 - pos_ % 8) % 8));
  }
  uint64_t pos() const { return pos_; }
  uint64_t hash() { return XXH3_64bits_digest(&state_); }

 private:
  std::function<Status(std::string_view)> put_;
  XXH3_state_t state_;
  uint64_t pos_;
};

// Writes the body of idx's copy through put and returns its header.
Result<Header> writeBody(const Index& idx, const ImageKey& key, const std::function<Status(std::string_view)>& put) {
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.endian = kEndian;
  h.key = key;
  h.docs = idx.Docs.size();
  h.chunks = idx.Chunks.size();
  h.vocab = idx.post.size();
  Writer w(put);
  // Aligns first and only then notes the offset, so the reader may view the section as an array of
  // its type. Any failure comes from put and ends the writing.
  auto section = [&](Section s, const std::function<Status()>& body) -> Status {
    if (Status st = w.align(); !st) return st;
    h.off[s] = w.pos();
    if (Status st = body(); !st) return st;
    h.len[s] = w.pos() - h.off[s];
    return {};
  };
  // The passages' text, each anchor once per run of passages that share it.
  std::vector<PassageRec> recs(idx.Chunks.size());
  {
    uint64_t at = 0;
    std::string_view lastAnchor;
    uint64_t lastAnchorAt = 0;
    for (size_t c = 0; c < idx.Chunks.size(); c++) {
      const Passage& p = idx.Chunks[c];
      recs[c] = PassageRec{p.D, p.P, at, static_cast<uint32_t>(p.T.size()), static_cast<uint32_t>(p.A.size()), 0};
      at += p.T.size();
      if (!p.A.empty()) {
        // Sameness is judged by address and length, not by content. With texts of 10, 20 and 5
        // bytes, the first two passages sharing a 4-byte anchor and the third having none, t
        // becomes 0, 14 and 34, and a is 10 for both sharers.
        if (p.A.data() != lastAnchor.data() || p.A.size() != lastAnchor.size()) {
          lastAnchor = p.A;
          lastAnchorAt = at;
          at += p.A.size();
        }
        recs[c].a = lastAnchorAt;
      }
    }
  }
  Status st = section(kDocs, [&]() -> Status {
    std::vector<DocRec> docs;
    for (const Doc& d : idx.Docs)
      docs.push_back(DocRec{static_cast<uint32_t>(d.Title.size()), static_cast<uint32_t>(d.Path.size()),
                            static_cast<uint32_t>(d.Folder.size()), static_cast<uint32_t>(d.Desc.size()), d.W});
    if (Status s = w.array(std::span<const DocRec>(docs)); !s) return s;
    for (const Doc& d : idx.Docs)
      for (const std::string* s : {&d.Title, &d.Path, &d.Folder, &d.Desc})
        if (Status r = w.bytes(*s); !r) return r;
    return {};
  });
  if (st) st = section(kPassages, [&] { return w.array(std::span<const PassageRec>(recs)); });
  if (st) {
    st = section(kText, [&]() -> Status {
      std::string_view lastAnchor;
      for (const Passage& p : idx.Chunks) {
        if (Status s = w.bytes(p.T); !s) return s;
        // This must decide exactly as the loop that filled recs did, or every later offset would
        // point at the wrong text.
        if (!p.A.empty() && (p.A.data() != lastAnchor.data() || p.A.size() != lastAnchor.size())) {
          lastAnchor = p.A;
          if (Status s = w.bytes(p.A); !s) return s;
        }
      }
      return {};
    });
  }
  if (st) st = section(kLens, [&] { return w.array(std::span<const uint16_t>(idx.lens)); });
  if (st) st = section(kVocab, [&] { return w.bytes(idx.post.vocabulary()); });
  if (st) st = section(kTokenEnds, [&] { return w.array(idx.post.tokenEnds()); });
  if (st) st = section(kListEnds, [&] { return w.array(idx.post.listEnds()); });
  if (st) st = section(kFreq, [&] { return w.array(idx.post.frequencies()); });
  if (st) st = section(kLists, [&] { return w.array(idx.post.lists()); });
  if (!st) return fail(st.error());
  h.fileSize = w.pos();
  h.hash = w.hash();
  return h;
}

// A mapped file, unmapped when the last index that views it goes.
struct Mapping {
  void* at = MAP_FAILED;
  size_t size = 0;
  std::thread letGo;  // letting go of pages the index need not keep (see mapImage)
  ~Mapping() {
    // The thread still works on the mapped range, so it has to end before munmap; destroying a
    // joinable std::thread would also end the program.
    if (letGo.joinable()) letGo.join();
    if (at != MAP_FAILED) ::munmap(at, size);
  }
};

// Mixes the file's first 64 KiB into seed. A file that cannot be opened leaves seed as it is; a
// shorter file is hashed for the bytes it has.
uint64_t headHash(const std::string& path, uint64_t seed) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return seed;
  std::vector<char> buf(kHeadBytes);
  ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
  ::close(fd);
  return XXH3_64bits_withSeed(buf.data(), n > 0 ? static_cast<size_t>(n) : 0, seed);
}

// Views a section in place. The offset must have been checked as a multiple of 8, and bytes itself
// must start at an address aligned for T.
template <class T>
std::span<const T> arrayAt(std::string_view bytes, const Header& h, Section s) {
  return std::span<const T>(reinterpret_cast<const T*>(bytes.data() + h.off[s]), h.len[s] / sizeof(T));
}

// Lists from..to decode within their bytes to df ascending passage numbers
// below chunks, each with a count of at least one.
bool listsAreWhole(std::span<const uint64_t> ends, std::span<const uint32_t> df, std::span<const uint8_t> bytes,
                   uint64_t chunks, size_t from, size_t to) {
  for (size_t i = from; i < to; i++) {
    // The caller has already checked that ends rise and stay within bytes, so both pointers are in
    // range.
    const uint8_t* p = bytes.data() + ends[i];
    const uint8_t* end = bytes.data() + ends[i + 1];
    auto varint = [&](uint64_t& v) {
      if (p != end && *p < 0x80) {  // most gaps and counts take one byte
        v = *p++;
        return true;
      }
      v = 0;
      // Seven bits a byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. A tenth byte that
      // still asks for more is refused.
      for (int shift = 0; shift < 64; shift += 7) {
        if (p == end) return false;
        const uint8_t b = *p++;
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return true;
      }
      return false;
    };
    // Starting at -1 makes every gap at least 1, even for passage 0. The bytes 02 07 03 read as
    // gap 1 (passage 0, count 1), then gap 3 with the low bit set (passage 3, count 3).
    int64_t c = -1;
    uint64_t n = 0;
    while (p < end) {
      uint64_t v;
      // A gap of 0 would repeat a passage. Bounding the gap by chunks before adding it keeps c
      // from overflowing.
      if (!varint(v) || (v >> 1) == 0 || (v >> 1) > chunks) return false;
      c += static_cast<int64_t>(v >> 1);
      if (static_cast<uint64_t>(c) >= chunks) return false;
      if (v & 1) {
        uint64_t tf;
        // A count of 1 is told by the clear low bit alone, so a written count starts at 2; the
        // upper bound is what 16 bits hold.
        if (!varint(tf) || tf < 2 || tf > 65535) return false;
      }
      n++;
    }
    if (n != df[i]) return false;
  }
  return true;
}

}  // namespace

Result<ImageKey> imageKeyOf(const std::string& indexFolder) {
  ImageKey k;
  struct stat st;
  const std::string docs = indexFolder + "/docs.json", chunks = indexFolder + "/chunks.jsonl.gz";
  if (::stat(docs.c_str(), &st) != 0) return fail("cannot read " + docs + ": " + std::strerror(errno));
  k.docsSize = static_cast<uint64_t>(st.st_size);
  k.docsTime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  if (::stat(chunks.c_str(), &st) != 0) return fail("cannot read " + chunks + ": " + std::strerror(errno));
  k.chunksSize = static_cast<uint64_t>(st.st_size);
  k.chunksTime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  // The hash of docs.json seeds that of the chunks file, so one number covers both; swapping the
  // order would change every key.
  k.heads = headHash(chunks, headHash(docs, 0));
  return k;
}

std::string imageBytes(const Index& idx, const ImageKey& key) {
  std::string out(sizeof(Header), '\0');
  auto h = writeBody(idx, key, [&](std::string_view b) -> Status {
    out.append(b);
    return {};
  });
  // h is used unchecked because writeBody fails only when put does, and this put always succeeds.
  std::memcpy(out.data(), &*h, sizeof(Header));
  return out;
}

Status writeImage(const std::string& path, const Index& idx, const ImageKey& key) {
  StateWrite how;
  how.removeLeftovers = true;  // a copy cut short can be gigabytes
  return writeStateFile(
      path,
      [&](int fd) -> Status {
        std::string buf(sizeof(Header), '\0');  // the header's place, filled at the end
        auto flush = [&]() -> Status {
          Status st = writeAll(fd, buf, path);
          buf.clear();
          return st;
        };
        auto h = writeBody(idx, key, [&](std::string_view b) -> Status {
          if (buf.size() + b.size() > (4 << 20)) {
            if (Status st = flush(); !st) return st;
          }
          // A piece this large has just made the buffer flush, so writing it directly keeps the
          // bytes in order.
          if (b.size() > (4 << 20)) return writeAll(fd, b, path);
          buf.append(b);
          return {};
        });
        if (!h) return fail(h.error());
        if (Status st = flush(); !st) return st;
        // Written last, at offset 0: until then the file starts with zeros in place of the magic,
        // which readImage refuses.
        if (::pwrite(fd, &*h, sizeof(Header), 0) != static_cast<ssize_t>(sizeof(Header)))
          return fail("write " + path + ": " + std::strerror(errno));
        return {};
      },
      how);
}

Result<Index> readImage(std::shared_ptr<const void> owner, std::string_view bytes, const ImageKey* key,
                        bool checkHash) {
  const auto foreign = [] { return fail("it was made by another version of the program or another kind of machine"); };
  const auto damaged = [] { return fail("it is damaged"); };
  if (bytes.size() < sizeof(Header)) return damaged();
  Header h;
  std::memcpy(&h, bytes.data(), sizeof h);
  // Checked before any other field, since the rest of the header has no known meaning in another
  // layout.
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion || h.endian != kEndian)
    return foreign();
  if (key && !(h.key == *key)) return fail("it was made from other index files");
  if (h.fileSize != bytes.size()) return damaged();
  // The offset is compared with the size before being subtracted from it, so neither test can wrap
  // around.
  for (int s = 0; s < kSections; s++)
    if (h.off[s] < sizeof(Header) || h.off[s] % 8 != 0 || h.off[s] > bytes.size() || h.len[s] > bytes.size() - h.off[s])
      return damaged();
  // These limits keep the products below far from overflow: at most 2^31 passages of 32 bytes make
  // 2^36.
  if (h.docs > (1u << 30) || h.chunks > (1u << 31) || h.vocab > (1u << 31)) return damaged();
  // The document section may be longer than its records because the strings follow them; the
  // others must match exactly. Both end arrays hold one more entry than the vocabulary, a leading
  // 0, so they are never empty.
  if (h.len[kDocs] < h.docs * sizeof(DocRec) || h.len[kPassages] != h.chunks * sizeof(PassageRec) ||
      h.len[kLens] != h.chunks * 2 || h.len[kTokenEnds] != (h.vocab + 1) * 4 || h.len[kListEnds] != (h.vocab + 1) * 8 ||
      h.len[kFreq] != h.vocab * 4)
    return damaged();

  Index idx;
  // Documents.
  {
    auto recs = arrayAt<DocRec>(bytes, h, kDocs).first(h.docs);
    std::string_view strings =
        bytes.substr(h.off[kDocs] + h.docs * sizeof(DocRec), h.len[kDocs] - h.docs * sizeof(DocRec));
    size_t at = 0;
    idx.Docs.reserve(h.docs);
    for (const DocRec& r : recs) {
      Doc d;
      for (auto [len, into] :
           {std::pair{r.title, &d.Title}, {r.path, &d.Path}, {r.folder, &d.Folder}, {r.desc, &d.Desc}}) {
        // at never passes strings.size(), so the subtraction cannot wrap.
        if (len > strings.size() - at) return damaged();
        into->assign(strings.substr(at, len));
        at += len;
      }
      d.W = std::isfinite(r.w) ? r.w : 0;
      idx.Docs.push_back(std::move(d));
    }
  }
  // Passages.
  {
    std::string_view text = bytes.substr(h.off[kText], h.len[kText]);
    auto recs = arrayAt<PassageRec>(bytes, h, kPassages);
    idx.Chunks.resize(h.chunks);
    for (size_t c = 0; c < recs.size(); c++) {
      const PassageRec& r = recs[c];
      if (r.d < 0 || static_cast<uint64_t>(r.d) >= h.docs || r.t > text.size() || r.tLen > text.size() - r.t ||
          r.a > text.size() || r.aLen > text.size() - r.a)
        return damaged();
      // The text and anchor are views into the image; only the record's numbers are copied.
      idx.Chunks[c] =
          Passage{r.d, r.p, text.substr(r.t, r.tLen), r.aLen ? text.substr(r.a, r.aLen) : std::string_view()};
    }
    auto lens = arrayAt<uint16_t>(bytes, h, kLens);
    idx.lens.assign(lens.begin(), lens.end());
    double sum = 0;
    for (uint16_t l : idx.lens) sum += l;
    idx.avgLen = h.chunks ? sum / static_cast<double>(h.chunks) : 0;
  }
  // Vocabulary and posting lists.
  {
    std::string_view vocab = bytes.substr(h.off[kVocab], h.len[kVocab]);
    auto tokenEnds = arrayAt<uint32_t>(bytes, h, kTokenEnds);
    auto listEnds = arrayAt<uint64_t>(bytes, h, kListEnds);
    auto df = arrayAt<uint32_t>(bytes, h, kFreq);
    auto lists = arrayAt<uint8_t>(bytes, h, kLists);
    if (tokenEnds[0] != 0 || tokenEnds.back() != vocab.size() || listEnds[0] != 0 || listEnds.back() != lists.size())
      return damaged();
    // Rising ends (so every one lies within its array), then tokens in order.
    for (size_t i = 0; i < h.vocab; i++)
      if (tokenEnds[i + 1] <= tokenEnds[i] || listEnds[i + 1] < listEnds[i]) return damaged();
    // Strictly ascending order, duplicates refused, is what the binary search in
    // Postings::lowerBound relies on.
    for (size_t i = 1; i < h.vocab; i++) {
      if (!(vocab.substr(tokenEnds[i - 1], tokenEnds[i] - tokenEnds[i - 1]) <
            vocab.substr(tokenEnds[i], tokenEnds[i + 1] - tokenEnds[i])))
        return damaged();
    }
    // The copy's hash and its posting lists are checked at once, the lists
    // in pieces of about equal bytes, a few for each core so that the
    // cores end together (a large library's lists take most of the time
    // from start to first answer).
    std::vector<std::function<bool()>> checks;
    if (checkHash)
      checks.push_back([&] {
        return XXH3_64bits(bytes.data() + sizeof(Header), bytes.size() - sizeof(Header)) == h.hash;
      });
    // One piece for each 256 KiB of lists, at most four per core and at least one: 1 MiB on 8
    // cores gives 4 pieces.
    const size_t pieces = std::max<size_t>(1, std::min<size_t>(platform::usableCores() * 4, lists.size() >> 18));
    for (size_t k = 0, from = 0; k < pieces; k++) {
      // Each piece starts where the one before ended, so every list is checked once. Were ends 0,
      // 100, 600, 1000 cut in two, the target 500 would give to = 2: lists 0 and 1, then list 2.
      const size_t to = k + 1 == pieces
                            ? h.vocab
                            : static_cast<size_t>(std::lower_bound(listEnds.begin() + static_cast<ptrdiff_t>(from),
                                                                   listEnds.end() - 1, lists.size() * (k + 1) / pieces) -
                                                  listEnds.begin());
      checks.push_back([&, from, to] { return listsAreWhole(listEnds, df, lists, h.chunks, from, to); });
      from = to;
    }
    std::atomic<bool> whole{true};
    inParallel(checks.size(), [&](size_t i) {
      // Once a check has failed, those not yet started are skipped; seeing the flag late costs
      // only an extra check.
      if (whole.load(std::memory_order_relaxed) && !checks[i]()) whole = false;
    });
    if (!whole) return damaged();
    idx.post = Postings::view(vocab, tokenEnds, listEnds, df, lists);
  }
  // Needs the documents, passages, lengths and average length already in place; what it derives is
  // not stored in the image.
  fillRankAids(idx);
  idx.storage = std::move(owner);
  return idx;
}

Result<Index> mapImage(const std::string& path, const ImageKey& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // An empty message stands for a missing file, which loadWithImage passes on as an empty note.
  if (fd < 0) return fail(errno == ENOENT ? "" : std::string("it cannot be read: ") + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(Header))) {
    ::close(fd);
    return fail("it is damaged");
  }
  auto m = std::make_shared<Mapping>();
  m->size = static_cast<size_t>(st.st_size);
  // The pages are asked for up front because the hash check reads the whole file anyway.
  m->at = ::mmap(nullptr, m->size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (m->at == MAP_FAILED) return fail(std::string("it cannot be mapped: ") + std::strerror(errno));
  std::string_view bytes(static_cast<const char*>(m->at), m->size);
  auto idx = readImage(m, bytes, &key, true);
  if (idx) {
    // The document and passage records have been copied out: their pages
    // need not stay in memory. Nor need the passage text's, which the
    // check read through: a search reads the text of a few passages, whose
    // pages come back from the system's file cache as they are read.
    // Letting go of a large mapping's pages takes a while, so it is done
    // beside the first searches rather than before them.
    Header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGE_SIZE));
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (Section s : {kDocs, kPassages, kText, kLens}) {
      // Rounded inward, so pages shared with a neighbouring section stay. With 4096-byte pages, a
      // section at 5000 of length 10000 lets go of 8192 to 12288 only.
      const uint64_t from = (h.off[s] + page - 1) / page * page, to = (h.off[s] + h.len[s]) / page * page;
      if (to > from) ranges.emplace_back(from, to);
    }
    char* at = static_cast<char*>(m->at);
    // The thread takes the bare address, not m: holding m, it could drop the last reference
    // itself, and ~Mapping would then join its own thread.
    m->letGo = std::thread([at, ranges] {
      for (const auto& [from, to] : ranges) ::madvise(at + from, to - from, MADV_DONTNEED);
    });
  }
  return idx;
}

Result<Loaded> loadWithImage(const std::string& folder, const std::string& imagePath) {
  Loaded out;
  // Taken before the index files are read, so if they change meanwhile, a copy saved under this
  // key will not match them at the next start.
  auto key = imageKeyOf(folder);
  if (key && !imagePath.empty()) {
    auto mapped = mapImage(imagePath, *key);
    if (mapped) {
      out.index = std::move(mapped.value());
      out.fromImage = true;
      return out;
    }
    out.note = mapped.error();
  }
  auto loaded = LoadIndex(folder);
  if (!loaded) return fail(loaded.error());
  out.index = std::move(loaded.value());
  // Set only on this path: an index that came from the image leaves key and keyed at their
  // defaults.
  if (key) out.key = *key;
  out.keyed = key.ok();
  return out;
}

ImageSaver::~ImageSaver() { wait(); }

void ImageSaver::wait() {
  if (thread_.joinable()) thread_.join();
}

void ImageSaver::start(std::shared_ptr<const Index> idx, ImageKey key, std::string path,
                       std::function<void(const Status&)> done) {
  // Assigning to a thread that is still joinable would end the program, so a second start blocks
  // until the first save is done.
  wait();
  thread_ = std::thread([idx = std::move(idx), key, path = std::move(path), done = std::move(done)] {
    Status st = writeImage(path, *idx, key);
    // Runs on the saving thread, so done must not call start or wait on this same saver: the
    // thread would be joining itself.
    if (done) done(st);
  });
}

}  // namespace fh::search
