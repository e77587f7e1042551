// The satellite photo job: the close-up zoom levels of the local area,
// fetched from an online tile server forty pictures to a curl, six curls at
// a time, into one detail archive.
//
// While it runs, D.part holds 16 KiB reserved for the header and root,
// then the pictures in arrival order; D.part.idx lists "id offset length"
// for every tile done (0 0 for a tile the server does not have), flushed
// at most every 5 seconds together with the part file, so it never points
// past kept data. Small pictures (under 4 KiB, mostly blank tiles) are
// stored once by their SHA-256. At the end the leaves and the metadata are
// appended, the header and root written at the front, and D.part renamed.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "http/reply.h"
#include "http/server.h"
#include "maps/jobs.h"
#include "maps/pmtiles.h"
#include "platform/drives.h"
#include "platform/process.h"
#include "util/files.h"
#include "util/gzip.h"
#include "util/json.h"

namespace fh::maps {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr uint64_t kHead = 16384;
constexpr size_t kBatch = 40;
constexpr int kWorkers = 6;
constexpr uint32_t kShared = 4095;  // pictures up to this size are stored once
constexpr uint64_t kMaxPicture = 4 << 20;  // no map picture is larger

// Where a picture lies in the part file, counted from the start of the file and not from the data
// section. A length of 0 means the tile is done but has no picture.
struct satRec {
  uint64_t off = 0;
  uint32_t ln = 0;
};

// ts and pics run in parallel when err is empty: pics[i] belongs to ts[i], and an empty picture
// means the server answered 404.
struct BatchResult {
  std::vector<satTile> ts;
  std::vector<std::string> pics;
  std::string err;  // "" when the batch arrived
};

// Gives the 32 raw bytes, not hex text; they serve only as a map key in memory.
std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Reads errno, so it must be called before anything else can change it. That is why callers build
// the message first and close the descriptor afterwards.
std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

// pwrite may take only part of the data, so the view shrinks and the position advances until
// nothing is left. An interrupted call is simply repeated.
Status pwriteAll(int fd, std::string_view data, uint64_t at, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write " + path));
    data.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return {};
}

// Checks the opening bytes of JPEG and PNG only, which is enough to turn down an error page sent
// with status 200.
bool isPicture(std::string_view b) {
  return (b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0) ||
         (b.size() >= 8 && b.compare(0, 8, std::string_view("\x89PNG\r\n\x1A\n", 8)) == 0);
}

// Results of the workers, in arrival order; at most kWorkers wait.
class ResultQueue {
 public:
  // The hook lets a cancellation wake waiting threads, and the destructor removes it so that it
  // cannot reach a queue that is gone. hook_ is declared last, so the mutex and condition variable
  // exist before the callback can run.
  explicit ResultQueue(const Cancel& cancel) : cancel_(cancel), hook_(cancel.onFire([this] { wake(); })) {}
  ~ResultQueue() { cancel_.forget(hook_); }
  // False when cancelled before there was room.
  bool push(BatchResult r) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return q_.size() < kWorkers || cancel_.fired(); });
    if (cancel_.fired()) return false;
    q_.push_back(std::move(r));
    cv_.notify_all();
    return true;
  }
  // Each worker must call this exactly once as it ends, because pop waits for the count to reach
  // 0.
  void workerDone() {
    std::lock_guard lock(mu_);
    active_--;
    cv_.notify_all();
  }
  // The next result; nullopt once every worker has ended and all are taken.
  std::optional<BatchResult> pop() {
    std::unique_lock lock(mu_);
    // Cancellation does not end this wait directly: results already queued are still handed out,
    // and the end comes when the workers have left.
    cv_.wait(lock, [&] { return !q_.empty() || active_ == 0; });
    if (q_.empty()) return std::nullopt;
    BatchResult r = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return r;
  }

 private:
  // Taking the lock for a moment closes a gap: a thread that has just found its condition false is
  // then surely asleep before the notification, and cannot miss it.
  void wake() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
  Cancel cancel_;
  std::mutex mu_;  // guards q_ and active_
  std::condition_variable cv_;
  std::deque<BatchResult> q_;
  // Starts at the full number, not counted up by the threads, so pop cannot see 0 before the first
  // worker has begun.
  int active_ = kWorkers;
  uint64_t hook_;
};

}  // namespace

uint64_t satTile::id() const { return pmTileID(static_cast<uint8_t>(z), static_cast<uint32_t>(x), static_cast<uint32_t>(y)); }

std::vector<satTile> satTiles(const satOffer& o) {
  std::vector<satTile> out;
  // Starts one level above what the offered map already has: Maxzoom 13 with OnlineMaxzoom 16
  // gives levels 14, 15 and 16. Both ends of the tile ranges are included. With no level to add,
  // the list is empty and runSat refuses.
  for (int z = o.Maxzoom + 1; z <= o.OnlineMaxzoom; z++) {
    auto r = tilesIn(static_cast<uint8_t>(z), o.Area[0], o.Area[1], o.Area[2], o.Area[3]);
    for (uint64_t x = r.x0; x <= r.x1; x++)
      for (uint64_t y = r.y0; y <= r.y1; y++) out.push_back({static_cast<unsigned>(z), x, y});
  }
  return out;
}

// Fills the template in one pass, so inserted numbers are not searched again: "{z}/{y}/{x}" with z
// 14, x 3, y 5 becomes "14/5/3". Any other text in braces is copied unchanged.
std::string satURL(const std::string& tmpl, unsigned z, uint64_t x, uint64_t y) {
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, 3, "{z}") == 0) out += std::to_string(z);
    else if (tmpl.compare(i, 3, "{x}") == 0) out += std::to_string(x);
    else if (tmpl.compare(i, 3, "{y}") == 0) out += std::to_string(y);
    else {
      out += tmpl[i++];
      continue;
    }
    i += 3;
  }
  return out;
}

// "area.pmtiles" becomes "area-detail.pmtiles"; a name without the ending just gets the suffix.
std::string detailName(const satOffer& o) {
  std::string d = o.File;
  if (d.size() >= 8 && d.compare(d.size() - 8, 8, ".pmtiles") == 0) d.resize(d.size() - 8);
  return d + "-detail.pmtiles";
}

// Fetches one batch with one curl, all or nothing: the result has one item per tile in the same
// order, empty for a 404. A single bad answer or damaged picture repeats the whole batch, up to
// four tries in all.
Result<std::vector<std::string>> satBatch(const Cancel& cancel, const std::string& tmpl,
                                          const std::vector<satTile>& tiles, const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("create " + folder + ": " + ec.message());
  // Removes the folder on every way out. The caller must therefore give each worker a folder of
  // its own that holds nothing else.
  struct Cleanup {
    std::string f;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(f, e);
    }
  } cleanup{folder};
  if (platform::lookPath("curl").empty()) return fail(kNoCurl);

  // Addresses go after --url so that none can be read as an option.
  std::vector<std::string> args = {"-s",      "--max-time",   "300", "--max-filesize", std::to_string(kMaxPicture),
                                   "--proto", "=http,https", "-w",  "%{http_code}\\n"};
  // Each picture is saved under its index in the batch, and curl prints one status line per
  // transfer in the same order, so codes[i], file i and tiles[i] belong together.
  for (size_t i = 0; i < tiles.size(); i++) {
    args.insert(args.end(), {"-o", folder + "/" + std::to_string(i), "--url",
                             satURL(tmpl, tiles[i].z, tiles[i].x, tiles[i].y)});
  }
  std::string last;
  for (int k = 0; k < 4; k++) {
    // Waits 3, 6 and 9 units before the second, third and fourth try; a cancellation cuts the wait
    // short.
    if (k > 0 && cancel.sleepFor(3 * k * retryWaitUnit())) return fail(cancel.error());
    auto ran = platform::runWatched("curl", args, cancel);
    if (!ran) return fail(kNoCurl);
    if (ran->cancelled || cancel.fired()) return fail(cancel.error());
    std::vector<std::string> codes;
    std::istringstream in(ran->out);
    for (std::string c; in >> c;) codes.push_back(c);
    // A missing status line would shift the pairing of codes and tiles, so the count must match
    // before any code is used.
    bool good = codes.size() == tiles.size();
    for (const auto& c : codes) good = good && (c == "200" || c == "404");
    if (!good) {
      std::string joined;
      for (const auto& c : codes) joined += (joined.empty() ? "" : " ") + c;
      last = "the photo server did not answer (" + joined + ")";
      continue;
    }
    std::vector<std::string> pics(tiles.size());
    int damaged = 0;
    for (size_t i = 0; i < tiles.size(); i++) {
      if (codes[i] != "200") continue;
      // A picture too large to be one (curl stops those it is told the size
      // of; this catches the others) counts as damaged, unread.
      std::error_code big;
      // An unreadable size also counts as damaged. With the check of the first bytes below, this
      // means that an empty item in the result can only be a 404.
      if (fs::file_size(folder + "/" + std::to_string(i), big) > kMaxPicture || big) {
        damaged++;
        continue;
      }
      auto b = readFile(folder + "/" + std::to_string(i));
      if (!b || !isPicture(*b)) damaged++;
      else pics[i] = std::move(b.value());
    }
    if (damaged == 0) return pics;
    last = std::to_string(damaged) + " of " + std::to_string(tiles.size()) +
           " pictures arrived damaged or could not be read";
  }
  return fail(last);
}

Status SatJob::runSat(const Cancel& cancel, const satOffer& offer,
                      const std::function<void(uint64_t, uint64_t, uint64_t)>& progress) {
  const std::vector<satTile> tiles = satTiles(offer);
  if (tiles.empty()) return fail("there is nothing to fetch for this area");
  const std::string D = folder_ + "/" + detailName(offer);
  const std::string partPath = D + ".part", idxPath = D + ".part.idx", notePath = D + ".part.txt";
  // Ties the part file to its source, area and zoom levels. If any of them differs from the saved
  // note, the old pictures are not reused.
  const std::string note = offer.Online + "|" + boxText(offer.Area) + "|" + std::to_string(offer.Maxzoom + 1) + "-" +
                           std::to_string(offer.OnlineMaxzoom);

  // Keyed by tile id and kept in order, which the directory built at the end relies on.
  std::map<uint64_t, satRec> recs;
  std::map<std::string, satRec> shared;  // SHA-256 of small pictures → where they are
  uint64_t end = kHead;
  int fd = -1;
  // Opened without O_CREAT, so a missing part file leaves fd at -1 and leads to the fresh start
  // below, just as a different note does.
  if (auto was = readFile(notePath); was && *was == note) fd = ::open(partPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    const uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (auto idx = readFile(idxPath)) {
      // A last line without its line end was cut short by a crash: it is
      // never trusted, and cut away so that new lines start on their own.
      const size_t lastEnd = idx->rfind('\n');
      const size_t whole = lastEnd == std::string::npos ? 0 : lastEnd + 1;
      if (whole < idx->size() && ::truncate(idxPath.c_str(), static_cast<off_t>(whole)) != 0) {
        std::string err = sysError("truncate " + idxPath);
        ::close(fd);
        return fail(err);
      }
      std::istringstream in(idx->substr(0, whole));
      for (std::string line; std::getline(in, line);) {
        unsigned long long id, off, ln;
        char extra;
        // The extra %c catches trailing text: "12 16384 900" converts three items and is accepted,
        // "12 16384 900 x" converts four and is skipped.
        if (std::sscanf(line.c_str(), "%llu %llu %llu %c", &id, &off, &ln, &extra) != 3) continue;
        // A record reaching into the reserved head or past the end of the file is dropped, so its
        // tile is fetched again.
        if (ln > 0 && (off < kHead || off + ln > size || ln > UINT32_MAX)) continue;
        recs[id] = satRec{ln > 0 ? off : 0, static_cast<uint32_t>(ln)};
        // New pictures go after the furthest recorded byte: records ending at 20000 and 50000 give
        // 50000, in whatever order the lines come.
        if (ln > 0) end = std::max<uint64_t>(end, off + ln);
      }
      // The index holds no digests, so the small pictures are read back and hashed again. If a
      // read fails, only the sharing of that picture is lost.
      for (const auto& [id, r] : recs) {
        if (r.ln == 0 || r.ln > kShared) continue;
        std::string b(r.ln, '\0');
        if (::pread(fd, b.data(), r.ln, static_cast<off_t>(r.off)) == static_cast<ssize_t>(r.ln)) shared[sha256(b)] = r;
      }
    }
    // Cuts off bytes that no record covers, such as pictures written after the last index flush.
    // With no usable record, just the reserved head remains.
    if (::ftruncate(fd, static_cast<off_t>(end)) != 0) {
      std::string err = sysError("truncate " + partPath);
      ::close(fd);
      return fail(err);
    }
  } else {
    fd = ::open(partPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(sysError("open " + partPath));
    if (::ftruncate(fd, kHead) != 0) {
      std::string err = sysError("truncate " + partPath);
      ::close(fd);
      return fail(err);
    }
    if (auto st = writeStateFile(notePath, note, 0644); !st) {
      ::close(fd);
      return st;
    }
    std::error_code ec;
    fs::remove(idxPath, ec);
  }
  // Holds a reference, so setting fd to -1 later hands the closing over to the code that did it.
  struct CloseFd {
    int& fd;
    ~CloseFd() {
      if (fd >= 0) ::close(fd);
    }
  } closeFd{fd};

  FILE* idx = std::fopen(idxPath.c_str(), "ae");
  if (!idx) return fail(sysError("open " + idxPath));
  ::fchmod(fileno(idx), 0644);
  // Declared before closeIdx, so the buffer still exists when fclose writes out the last lines.
  std::vector<char> idxBuf(4096);
  std::setvbuf(idx, idxBuf.data(), _IOFBF, idxBuf.size());
  struct CloseFile {
    FILE*& f;
    ~CloseFile() {
      if (f) std::fclose(f);
    }
  } closeIdx{idx};

  // Tiles recorded without a picture count as done too and are not asked for again. With 400 of
  // 1000 tiles recorded, 600 are left and progress starts at 400.
  std::vector<satTile> todo;
  for (const auto& t : tiles)
    if (!recs.count(t.id())) todo.push_back(t);
  size_t done = tiles.size() - todo.size();
  if (progress) progress(done, tiles.size(), end - kHead);

  // Scratch folders of runs that ended in a crash are cleared away first
  // (one job runs at a time, so none of them is in use).
  {
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(".sat-")) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);
      }
  }
  // mkdtemp replaces the six X's in place. The name must keep the ".sat-" prefix, by which the
  // loop above finds leftovers.
  std::string tmpl = folder_ + "/.sat-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(sysError("create a folder in " + folder_));
  struct RemoveTmp {
    std::string f;
    ~RemoveTmp() {
      std::error_code e;
      fs::remove_all(f, e);
    }
  } removeTmp{tmpl};

  Status result;
  {
    // A failed batch cancels only this derived object, so cancel.fired() still tells a stop by the
    // user from a failure of the server.
    Cancel work = cancel.derive();
    // Must be declared before the workers and joinAll: destruction runs in reverse, so the threads
    // are joined while the queue and the counter still exist.
    ResultQueue queue(work);
    std::atomic<size_t> nextBatch{0};
    // Rounds up, so 81 tiles make three batches, the last with a single tile.
    const size_t batches = (todo.size() + kBatch - 1) / kBatch;
    std::vector<std::thread> workers;
    for (int j = 0; j < kWorkers; j++)
      workers.emplace_back([&, j] {
        for (size_t b; !work.fired() && (b = nextBatch++) < batches;) {
          BatchResult r;
          r.ts.assign(todo.begin() + static_cast<std::ptrdiff_t>(b * kBatch),
                      todo.begin() + static_cast<std::ptrdiff_t>(std::min(todo.size(), (b + 1) * kBatch)));
          auto pics = satBatch(work, offer.Online, r.ts, tmpl + "/" + std::to_string(j));
          if (pics) r.pics = std::move(pics.value());
          else r.err = pics.error();
          if (!queue.push(std::move(r))) break;
        }
        // Reached on every way out of the loop; without it pop would wait forever.
        queue.workerDone();
      });
    // Joins the workers however the block is left. The cancel comes first, because a worker may be
    // waiting for room in a queue that nobody empties any more.
    struct JoinAll {
      Cancel& work;
      std::vector<std::thread>& ts;
      ~JoinAll() {
        work.cancel();
        for (auto& t : ts) t.join();
      }
    } joinAll{work, workers};

    auto lastFlush = std::chrono::steady_clock::now();
    // Only this thread touches the part file, the index, recs and shared, so none of them needs a
    // lock.
    while (auto r = queue.pop()) {
      if (cancel.fired()) {  // stopped: end at once, with what is written kept
        result = fail(cancel.error());
        break;
      }
      if (!r->err.empty()) {
        work.cancel();
        // A stop can itself make a batch fail, and is then reported as the stop.
        result = fail(cancel.fired() ? cancel.error() : r->err);
        break;
      }
      for (size_t i = 0; i < r->ts.size(); i++) {
        const std::string& pic = r->pics[i];
        satRec rec;
        if (!pic.empty()) {
          // Only pictures of up to 4095 bytes are hashed. Larger ones are appended each time, even
          // if the same bytes were stored before.
          std::string digest = pic.size() <= kShared ? sha256(pic) : "";
          if (auto it = shared.find(digest); !digest.empty() && it != shared.end()) {
            // Points the tile at the bytes already stored; nothing is written and end stays where
            // it is.
            rec = it->second;
          } else {
            // end moves only after the whole picture is written, so a failed write leaves it just
            // past the last complete one. The break leaves only the inner loop; the test of result
            // below leaves the outer one.
            if (auto st = pwriteAll(fd, pic, end, partPath); !st) {
              result = st;
              break;
            }
            rec = satRec{end, static_cast<uint32_t>(pic.size())};
            if (!digest.empty()) shared[digest] = rec;
            end += pic.size();
          }
        }
        recs[r->ts[i].id()] = rec;
        std::fprintf(idx, "%llu %llu %u\n", static_cast<unsigned long long>(r->ts[i].id()),
                     static_cast<unsigned long long>(rec.off), rec.ln);
        done++;
      }
      if (!result) break;
      if (std::chrono::steady_clock::now() - lastFlush >= std::chrono::seconds(5)) {
        ::fdatasync(fd);
        std::fflush(idx);
        lastFlush = std::chrono::steady_clock::now();
      }
      if (progress) progress(done, tiles.size(), end - kHead);
    }
  }
  // The part file, index and note are left in place here, so that the next run can go on from
  // them.
  if (!result) {
    ::fdatasync(fd);
    std::fflush(idx);
    return result;
  }
  // A cancellation can also let the queue run dry without any failed result, so it is checked once
  // more before the archive is finished.
  if (cancel.fired()) return fail(cancel.error());
  if (done < tiles.size()) return fail("some pictures did not arrive");
  ::fdatasync(fd);
  if (std::fflush(idx) != 0) return fail(sysError("write " + idxPath));

  std::vector<pmEntry> entries;
  std::set<uint64_t> contents;
  uint64_t addressed = 0;
  for (const auto& [id, r] : recs) {
    if (r.ln == 0) continue;
    addressed++;
    contents.insert(r.off);
    const uint64_t off = r.off - kHead;
    // Neighbouring ids with the same bytes become one entry: ids 100, 101 and 102 sharing a blank
    // picture give one entry with run 3, counted as three addressed tiles and one content. A tile
    // without a picture in between ends the run.
    if (!entries.empty() && entries.back().off == off && entries.back().id + entries.back().run == id) {
      entries.back().run++;
      continue;
    }
    entries.push_back(pmEntry{id, off, r.ln, 1});
  }
  if (entries.empty()) return fail("the photo server has no pictures of this area");
  Dirs dirs = layoutDirs(entries);
  std::string meta = "{\"attribution\":\"Satellite photos: USDA NAIP, from USGS The National Map\",\"format\":\"jpg\",\"name\":";
  json::quoteTo(offer.Name + " satellite photos, full detail", meta);
  meta += ",\"type\":\"baselayer\"}\n";
  const std::string metadata = gzipBytes(meta);

  // The order in the file is head and root, pictures, leaves, metadata. With end at 50000 and 3000
  // bytes of leaves, leafOff is 50000, metaOff 53000, dataOff 16384 and dataLen 33616. headLaidOut
  // assumes another order and cannot be used here.
  pmHead h;
  h.rootLen = dirs.root.size();
  h.leafOff = end;
  h.leafLen = dirs.leaves.size();
  h.metaOff = end + h.leafLen;
  h.metaLen = metadata.size();
  h.dataOff = kHead;
  h.dataLen = end - kHead;
  h.addressed = addressed;
  h.entries = entries.size();
  h.contents = contents.size();
  // The pictures lie in arrival order, not in tile id order.
  h.clustered = 0;
  h.tileCompression = 1;
  h.tileType = 3;
  h.minZ = pmZoom(entries.front().id);
  // Ids grow with the zoom level, so the last tile has the highest one. That tile is id + run - 1,
  // not the id of the last entry.
  h.maxZ = pmZoom(entries.back().id + entries.back().run - 1);
  h.centerZ = h.minZ;
  h.box = offer.Area;
  for (auto [data, at] : {std::pair<std::string_view, uint64_t>{dirs.leaves, end},
                          std::pair<std::string_view, uint64_t>{metadata, end + h.leafLen}}) {
    if (auto st = pwriteAll(fd, data, at, partPath); !st) return st;
  }
  // Written after everything it points to, into the space reserved at the start.
  const std::string head = headerBytes(h) + dirs.root;
  if (auto st = pwriteAll(fd, head, 0, partPath); !st) return st;
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete archive.
  if (::fsync(fd) != 0) return fail(sysError("write " + partPath));
  int closing = fd;
  // Cleared before closing, so that CloseFd does not close the same number again. The result of
  // close is checked because it can report a late write error.
  fd = -1;
  if (::close(closing) != 0) return fail(sysError("close " + partPath));
  if (::rename(partPath.c_str(), D.c_str()) != 0) return fail(sysError("rename " + partPath));
  (void)syncFolder(folder_);
  // The index and note go only after the rename; until then they are what a new run would resume
  // from.
  std::fclose(idx);
  idx = nullptr;
  std::error_code ec;
  fs::remove(idxPath, ec);
  fs::remove(notePath, ec);

  // satHave finds the archive through this file, so writing it last means that a download counts
  // as present only once it is complete.
  bj::object info;
  info["file"] = detailName(offer);
  info["made"] = madeStamp();
  info["maxzoom"] = offer.OnlineMaxzoom;
  info["minzoom"] = offer.Maxzoom + 1;
  info["v"] = versionStamp();
  auto text = json::encodeIndented(info, " ");
  if (!text) return fail(text.error());
  return writeStateFile(folder_ + "/satellite.json", *text, 0644);
}

// Gives whether the archive named in satellite.json exists and its size in millions of bytes:
// 250000000 bytes give 250. A missing or malformed file simply counts as not there.
std::pair<bool, double> SatJob::satHave() const {
  auto text = readFile(folder_ + "/satellite.json");
  if (!text) return {false, 0};
  boost::system::error_code ec;
  auto v = bj::parse(*text, ec);
  if (ec || !v.is_object()) return {false, 0};
  auto* f = v.get_object().if_contains("file");
  if (!f || !f->is_string() || f->get_string().empty()) return {false, 0};
  std::string name(f->get_string());
  // The name is joined to the folder path, so it must be a plain file name that cannot lead
  // elsewhere.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." || name == "..")
    return {false, 0};
  struct stat st;
  if (::stat((folder_ + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {false, 0};
  return {true, static_cast<double>(st.st_size) / 1e6};
}

// After a success the open archives are closed, so that the next tile request opens the new file.
// A failed or stopped run leaves them open.
void SatJob::endedLocked(const Status& result, bool stopped) {
  MapJob::endedLocked(result, stopped);
  // Lock order: the job's mutex, then the open-archive table's.
  if (result && tiles_) tiles_->closeAll();
}

// Both reading and posting end with the same JSON answer, so a caller sees the state right after
// its action. Other devices may read it but not post.
void SatJob::handleMapSat(http::ResponseWriter& w, const http::Request& r) {
  const bool local = http::isLocal(r);
  if (r.method == "POST") {
    if (!local) return http::writeError(w, 403, "only the device running the library can do this");
    const std::string what = jobAction(r, 1024);
    std::lock_guard lock(mu_);
    // Only signals the job; it ends in its own time, so the answer may still say that it is
    // running.
    if (what == "stop" && running_ && cancel_) {
      cancel_->cancel();
    } else if ((what == "remove" || what == "start") && !running_) {
      if (auto offer = satOffered(folder_)) {
        if (what == "remove") {
          const std::string D = folder_ + "/" + detailName(*offer);
          std::error_code e;
          // Takes the unfinished download along with the finished one, so a later start begins
          // from nothing. Files that do not exist are no error here.
          for (const auto& f : {folder_ + "/satellite.json", D, D + ".part", D + ".part.idx", D + ".part.txt"})
            fs::remove(f, e);
          if (tiles_) tiles_->closeAll();
          step_ = "Removed";
          error_.clear();
        } else if (std::string refusal = roomRefusal(offer->DetailMB, platform::diskSpace(folder_).first);
                   !refusal.empty()) {
          error_ = refusal;
        } else {
          // Reset before the start, so that figures of an earlier run are not shown until the
          // first progress report.
          done_ = total_ = 0;
          mb_ = 0;
          // The offer is copied into the job, which must not depend on a local variable of this
          // handler. The progress callback takes mu_ itself, so runSat must not hold it when it
          // reports.
          startLocked([this, o = *offer](const Cancel& c) {
            return runSat(c, o, [this](uint64_t d, uint64_t t, uint64_t bytes) {
              std::lock_guard lock(mu_);
              step_ = "Fetching the photos";
              done_ = static_cast<int64_t>(d);
              total_ = static_cast<int64_t>(t);
              mb_ = static_cast<double>(bytes) / 1e6;
            });
          });
        }
      }
    }
  }
  // Looked up outside the lock, for both kinds of request; without an offer the field is null.
  auto offer = satOffered(folder_);
  bj::value offerJSON = nullptr;
  if (offer)
    offerJSON = bj::object{{"file", offer->File},
                           {"maxzoom", offer->Maxzoom},
                           {"online", offer->Online},
                           {"online_maxzoom", offer->OnlineMaxzoom},
                           {"detail_mb", offer->DetailMB},
                           {"name", offer->Name}};
  auto [have, haveMB] = satHave();
  bj::object state;
  {
    // Held just long enough to copy the fields together, so that the answer does not mix two
    // progress reports.
    std::lock_guard lock(mu_);
    state = {{"running", running_}, {"step", step_}, {"done", done_},
             {"total", total_},     {"mb", mb_},     {"error", error_}};
  }
  http::writeJSON(w, bj::object{{"offer", offerJSON}, {"have", have}, {"haveMB", haveMB}, {"state", state},
                                {"local", local}});
}

}  // namespace fh::maps
