// Cutting an area out of a remote world map into a small archive.
//
// The cut archive is laid out header, root, metadata, leaves, tile data, so
// that everything before the tile data is known before any tile arrives.
// Tile data is fetched in spans (neighbouring pieces bridged over gaps of up
// to 64 KiB, at most 12 MiB a span), six at a time, and appended strictly in
// order to out.part. The note out.part.txt names the url, the parts and the
// layout; while it matches, the whole spans already in out.part are kept
// and the cut carries on after them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "maps/cut.h"
#include "util/files.h"
#include "util/gzip.h"

namespace fh::maps {

namespace {

constexpr uint64_t kGap = 65536;
constexpr uint64_t kSpanMax = 12582912;
constexpr int kSlots = 6;

struct Span {
  uint64_t off = 0, ln = 0;
  uint64_t outSize = 0;  // the kept bytes: the sum of the parts
  std::vector<pmWhere> parts;
};

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The spans of the distinct contents (ascending world-map offset).
std::vector<Span> makeSpans(const std::map<uint64_t, uint32_t>& contents) {
  std::vector<Span> spans;
  for (const auto& [off, ln] : contents) {
    if (!spans.empty()) {
      Span& s = spans.back();
      uint64_t end = s.off + s.ln;
      if (off >= end && off - end <= kGap && off + ln - s.off <= kSpanMax) {
        s.ln = off + ln - s.off;
        s.outSize += ln;
        s.parts.push_back(pmWhere{off, ln});
        continue;
      }
    }
    spans.push_back(Span{off, ln, ln, {pmWhere{off, ln}}});
  }
  return spans;
}

// The download of the spans from first on, six at a time, handed to the
// calling thread strictly in order.
class Fetcher {
 public:
  Fetcher(const Cancel& cut, const farPM& map, const std::vector<Span>& spans, size_t first)
      : cut_(cut), map_(map), spans_(spans), results_(spans.size()), done_(spans.size(), false) {
    producer_ = std::thread([this, first] { produce(first); });
  }

  // Stops what is still running (the producer's hook wakes its waits).
  ~Fetcher() {
    cut_.cancel();
    producer_.join();
  }

  // The kept bytes of span i; nullopt when the cut was cancelled or failed.
  std::optional<std::string> take(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_[i] || cut_.fired(); });
    if (!done_[i]) return std::nullopt;
    return std::move(results_[i]);
  }

  void freeSlot() {
    {
      std::lock_guard lock(mu_);
      slots_++;
    }
    cv_.notify_all();
  }

  // The first fetch error, or "" when none happened.
  std::string firstError() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  void produce(size_t first) {
    uint64_t hook = cut_.onFire([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::vector<std::thread> fetches;
    for (size_t i = first; i < spans_.size(); i++) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return slots_ > 0 || cut_.fired(); });
        if (cut_.fired()) break;
        slots_--;
      }
      fetches.emplace_back([this, i] { fetch(i); });
    }
    for (auto& t : fetches) t.join();
    cut_.forget(hook);
  }

  void fetch(size_t i) {
    const Span& s = spans_[i];
    auto bytes = curlRange(cut_, map_.url, map_.dataOff + s.off, s.ln);
    std::optional<std::string> kept;
    if (bytes) {
      std::string out;
      out.reserve(s.outSize);
      for (const auto& p : s.parts) out.append(*bytes, p.off - s.off, p.ln);
      kept = std::move(out);
    }
    {
      std::lock_guard lock(mu_);
      if (!bytes && error_.empty() && !cut_.fired()) error_ = bytes.error();
      results_[i] = kept ? std::move(kept) : std::optional<std::string>(std::string());
      done_[i] = true;
    }
    if (!bytes) cut_.cancel();
    cv_.notify_all();
  }

  const Cancel& cut_;
  const farPM& map_;
  const std::vector<Span>& spans_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  int slots_ = kSlots;
  std::string error_;
  std::vector<std::optional<std::string>> results_;
  std::vector<bool> done_;
  std::thread producer_;
};

}  // namespace

Status cutPM(const Cancel& cancel, const std::string& url, const std::vector<cutPart>& parts, const std::string& out,
             const std::function<void(uint64_t, uint64_t)>& progress) {
  auto opened = openFarPM(cancel, url);
  if (!opened) return fail(opened.error());
  const farPM& map = *opened;
  if (parts.empty()) return fail("no area was asked for");

  std::map<uint64_t, pmWhere> wanted;
  Box all = parts.front().box;
  for (const auto& p : parts) {
    auto got = map.entriesIn(cancel, p.maxZ, p.box[0], p.box[1], p.box[2], p.box[3]);
    if (!got) return fail(got.error());
    wanted.merge(got.value());
    all = {std::min(all[0], p.box[0]), std::min(all[1], p.box[1]), std::max(all[2], p.box[2]),
           std::max(all[3], p.box[3])};
  }
  if (wanted.empty()) return fail("the world map has nothing for this area");

  // Distinct contents, each once, in world-map order.
  std::map<uint64_t, uint32_t> contents;
  for (const auto& [id, w] : wanted) contents.emplace(w.off, w.ln);
  std::map<uint64_t, uint64_t> newOff;
  uint64_t dataLen = 0;
  for (const auto& [off, ln] : contents) {
    newOff[off] = dataLen;
    dataLen += ln;
  }
  std::vector<pmEntry> entries;
  for (const auto& [id, w] : wanted) {
    uint64_t o = newOff[w.off];
    if (!entries.empty() && entries.back().off == o && entries.back().id + entries.back().run == id) {
      entries.back().run++;
      continue;
    }
    entries.push_back(pmEntry{id, o, w.ln, 1});
  }
  Dirs dirs = layoutDirs(entries);

  auto meta = curlRange(cancel, url, map.metaOff, map.metaLen);
  if (!meta) return fail(meta.error());
  std::string metadata = meta->empty() ? gzipBytes("{}") : std::move(meta.value());

  pmHead h = headLaidOut(dirs.root.size(), metadata.size(), dirs.leaves.size(), dataLen);
  h.addressed = wanted.size();
  h.entries = entries.size();
  h.contents = contents.size();
  h.clustered = 1;
  h.tileCompression = map.tgzipCo;
  h.tileType = map.ttype;
  h.minZ = pmZoom(wanted.begin()->first);
  h.maxZ = pmZoom(wanted.rbegin()->first);
  h.centerZ = std::min(std::max<uint8_t>(h.minZ, 10), h.maxZ);
  h.box = all;

  const std::vector<Span> spans = makeSpans(contents);
  const std::string partPath = out + ".part", notePath = out + ".part.txt";
  const std::string note = url + "|" + partsText(parts) + "|" + std::to_string(dataLen) + "|" +
                           std::to_string(h.dataOff) + "|" + std::to_string(spans.size());

  // Resume from whole spans already written, or start afresh.
  int fd = -1;
  size_t first = 0;
  uint64_t present = 0;
  if (auto was = readFile(notePath); was && *was == note) {
    struct stat st;
    if (::stat(partPath.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= h.dataOff) {
      const uint64_t have = static_cast<uint64_t>(st.st_size) - h.dataOff;
      while (first < spans.size() && present + spans[first].outSize <= have) present += spans[first++].outSize;
      fd = ::open(partPath.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0 && (::ftruncate(fd, static_cast<off_t>(h.dataOff + present)) != 0 ||
                      ::lseek(fd, 0, SEEK_END) < 0)) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  if (fd < 0) {
    first = 0;
    present = 0;
    fd = ::open(partPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(sysError("open " + partPath));
    const std::string header = headerBytes(h);
    for (std::string_view piece : {std::string_view(header), std::string_view(dirs.root),
                                   std::string_view(metadata), std::string_view(dirs.leaves)}) {
      if (auto st = writeAll(fd, piece, partPath); !st) {
        ::close(fd);
        return st;
      }
    }
    if (auto st = writeStateFile(notePath, note, 0644); !st) {
      ::close(fd);
      return st;
    }
  }

  if (progress) progress(present, dataLen);
  Status result;
  {
    Cancel cut = cancel.derive();
    Fetcher fetcher(cut, map, spans, first);
    for (size_t i = first; i < spans.size(); i++) {
      // A stop by the caller ends the writing at once; after a fetch error
      // the spans already fetched before it are still kept.
      auto got = cancel.fired() ? std::nullopt : fetcher.take(i);
      if (!got || got->empty()) {
        std::string err = fetcher.firstError();
        result = fail(err.empty() ? (cancel.fired() ? cancel.error() : cut.error()) : err);
        break;
      }
      if (auto st = writeAll(fd, *got, partPath); !st) {
        result = st;
        break;
      }
      fetcher.freeSlot();
      present += got->size();
      if (progress) progress(present, dataLen);
    }
  }
  if (!result) {
    ::close(fd);
    return result;
  }
  // The whole map reaches the disk before its final name does.
  if (::fsync(fd) != 0) {
    Status st = fail(sysError("write " + partPath));
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return fail(sysError("close " + partPath));
  ::unlink(notePath.c_str());
  if (::rename(partPath.c_str(), out.c_str()) != 0) return fail(sysError("rename " + partPath));
  return syncFolder(folderOf(out));
}

}  // namespace fh::maps
