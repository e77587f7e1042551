/*
 * Serves single map tiles over HTTP out of PMTiles archives on disk. handleMapTile splits the
 * address, takes the archive from a table of open ones or opens it, and asks it for the tile. The
 * archive keeps its root directory in memory, loads leaf directories as lookups need them and
 * caches them by offset. Two locks are involved: the server's guards the table of archives, and
 * each archive's own guards its leaf cache. Tile and directory bytes are read outside the
 * archive's lock.
 */
#include "maps/pmtiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/reply.h"
#include "util/varint.h"

namespace fh::maps {

namespace {

// readAt allocates the full length before reading, so this bounds what a damaged length can ask
// for.
constexpr uint64_t kMaxDir = 64ull << 20;
constexpr size_t kMaxLeaves = 4096;

std::string_view contentType(uint8_t t) {
  switch (t) {
    case 1: return "application/x-protobuf";
    case 2: return "image/png";
    case 3: return "image/jpeg";
    case 4: return "image/webp";
    case 5: return "image/avif";
    default: return "application/octet-stream";
  }
}

}  // namespace

// The descriptor belongs to the object from the start, so each failing return below closes it
// through the destructor.
Result<std::unique_ptr<pmArchive>> pmArchive::openPM(const std::string& path) {
  std::unique_ptr<pmArchive> a(new pmArchive);
  a->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (a->fd_ < 0) return fail("open " + path + ": " + std::strerror(errno));
  unsigned char h[127];
  ssize_t n = ::pread(a->fd_, h, sizeof h, 0);
  if (n != static_cast<ssize_t>(sizeof h) || std::memcmp(h, "PMTiles", 7) != 0 || h[7] != 3)
    return fail("not a PMTiles version 3 file");
  if (h[97] != 2) return fail("this map file's table of contents is packed in a way this program can't read");
  const std::string_view head(reinterpret_cast<const char*>(h), sizeof h);
  a->leafOff_ = readLittleEndian(head, 40, 8);
  a->dataOff_ = readLittleEndian(head, 56, 8);
  a->tileGzip = h[98] == 2;
  a->tileType = h[99];
  a->minZ = h[100];
  a->maxZ = h[101];
  // The root's offset counts from the start of the file, while leaf and tile offsets count from
  // leafOff_ and dataOff_.
  auto root = a->dir(readLittleEndian(head, 8, 8), readLittleEndian(head, 16, 8));
  if (!root) return fail(root.error());
  a->root_ = std::move(root.value());
  return a;
}

pmArchive::~pmArchive() {
  if (fd_ >= 0) ::close(fd_);
}

// pread takes its own offset and moves no shared file position, so several threads can read
// through one descriptor. It may return less than asked, hence the loop; 0 means the file ends too
// early.
Result<std::string> pmArchive::readAt(uint64_t offset, uint64_t length) {
  std::string out(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) return fail("unexpected EOF");
    got += static_cast<size_t>(n);
  }
  return out;
}

Result<std::vector<pmEntry>> pmArchive::dir(uint64_t offset, uint64_t length) {
  if (length == 0 || length > kMaxDir) return fail("bad map file");
  auto bytes = readAt(offset, length);
  if (!bytes) return fail(bytes.error());
  return parsePMDir(*bytes);
}

// Has three outcomes: an error when reading fails, an empty optional when the archive has no such
// tile, and otherwise the bytes as stored, still packed if tileGzip is set.
Result<std::optional<std::string>> pmArchive::tile(uint8_t z, uint32_t x, uint32_t y) {
  // The zoom test must come first, because shifting a 32-bit 1 by 32 or more is undefined.
  if (z > 30 || x >= (1u << z) || y >= (1u << z)) return std::optional<std::string>();
  const uint64_t t = pmTileID(z, x, y);
  std::shared_ptr<const std::vector<pmEntry>> leaf;
  const std::vector<pmEntry>* d = &root_;
  for (int depth = 0; depth < 4; depth++) {
    // Finds the first entry beyond t, so the one before it is the last that can cover t. With
    // entries at 5 and 21, id 7 leads to the entry at 5; an id below 5 has none.
    auto it = std::upper_bound(d->begin(), d->end(), t, [](uint64_t v, const pmEntry& e) { return v < e.id; });
    if (it == d->begin()) return std::optional<std::string>();
    // This is a copy, because assigning leaf below may free the directory this entry sits in.
    const pmEntry e = *(it - 1);
    if (e.run > 0) {
      // An entry with id 21 and run 3 covers 21 to 23, so 24 falls in a gap and the tile is
      // absent.
      if (t >= e.id + e.run) return std::optional<std::string>();
      auto bytes = readAt(dataOff_ + e.off, e.ln);
      if (!bytes) return fail(bytes.error());
      return std::optional<std::string>(std::move(bytes.value()));
    }
    {
      std::shared_lock lock(mu_);
      auto hit = leaves_.find(e.off);
      if (hit != leaves_.end()) leaf = hit->second;
      else leaf.reset();
    }
    if (!leaf) {
      // Read without the lock, so other lookups go on meanwhile. Two threads may load the same
      // leaf; the later one replaces an equal copy.
      auto read = dir(leafOff_ + e.off, e.ln);
      if (!read) return fail(read.error());
      leaf = std::make_shared<const std::vector<pmEntry>>(std::move(read.value()));
      std::unique_lock lock(mu_);
      // Emptying the cache is harmless to lookups under way, since each holds its current leaf
      // through a shared_ptr.
      if (leaves_.size() > kMaxLeaves) leaves_.clear();
      leaves_[e.off] = leaf;
    }
    d = leaf.get();
  }
  return std::optional<std::string>();
}

namespace {

// The name becomes part of a file path: with no slash allowed and a letter or digit first, it
// can't be ".." or lead out of the folder.
bool validName(std::string_view n) {
  if (n.empty() || !std::isalnum(static_cast<unsigned char>(n[0]))) return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// A decimal number of at most bits bits, the whole text.
bool parseUnsigned(std::string_view s, int bits, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit stops long before v could overflow. With 8 bits, "255" passes and
    // "256" fails.
    if (v >> bits) return false;
  }
  out = v;
  return true;
}

}  // namespace

void TileServer::handleMapTile(http::ResponseWriter& w, const http::Request& r) {
  auto notFound = [&] { http::writeError(w, 404, "404 page not found"); };
  constexpr std::string_view kPrefix = "/maptiles/";
  std::string_view rest = r.path;
  if (rest.substr(0, kPrefix.size()) != kPrefix) return notFound();
  rest.remove_prefix(kPrefix.size());
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so a doubled or trailing slash makes the count differ from four and
  // ends in 404.
  for (size_t start = 0;;) {
    size_t slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 4 || !validName(parts[0])) return notFound();
  // Whatever follows the first dot is ignored: "5.pbf" and "5" both ask for row 5.
  std::string_view yText = parts[3].substr(0, parts[3].find('.'));
  uint64_t z, x, y;
  if (!parseUnsigned(parts[1], 8, z) || !parseUnsigned(parts[2], 32, x) || !parseUnsigned(yText, 32, y)) return notFound();
  std::shared_ptr<pmArchive> a;
  {
    // Held while opening too, so requests arriving together open an archive once. It is released
    // before the tile is read.
    std::lock_guard lock(mu_);
    const std::string name(parts[0]);
    auto it = open_.find(name);
    if (it != open_.end()) {
      a = it->second;
    } else {
      auto opened = pmArchive::openPM(folder_ + "/" + name + ".pmtiles");
      // A failed open is not remembered, so an archive that appears later is found by the next
      // request.
      if (!opened) return notFound();
      a = std::shared_ptr<pmArchive>(std::move(opened.value()));
      open_[name] = a;
    }
  }
  auto t = a->tile(static_cast<uint8_t>(z), static_cast<uint32_t>(x), static_cast<uint32_t>(y));
  if (!t) return http::writeError(w, 500, "the map file could not be read");
  if (!*t) return notFound();
  w.header().set("Content-Type", contentType(a->tileType));
  // The stored bytes go out unchanged, and this header tells the browser to unpack them.
  if (a->tileGzip) w.header().set("Content-Encoding", "gzip");
  w.header().set("Cache-Control", "max-age=86400");
  w.header().set("Content-Length", std::to_string((*t)->size()));
  w.writeHeader(200);
  w.write(**t);
}

// Requests under way keep their archive open through their own shared_ptr. The next request for a
// name opens the file anew and so sees a replaced one.
void TileServer::closeAll() {
  std::lock_guard lock(mu_);
  open_.clear();
}

}  // namespace fh::maps
