// Reading a world map on a web server: its header and root from the first
// 16 KiB, and only those leaf directories that hold wanted tiles.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "maps/cut.h"
#include "util/varint.h"

namespace fh::maps {

namespace {

constexpr uint64_t kFirstBytes = 16384;
constexpr size_t kLeafFetches = 12;
constexpr int kMaxDepth = 4;  // deeper leaves than this are a loop or damage

struct Walker {
  const farPM& map;
  const Cancel& cancel;
  const std::vector<uint64_t>& ids;  // ascending
  std::map<uint64_t, pmWhere>& out;

  // Finds the wanted ids each entry covers with two binary searches, then descends only into
  // leaves that cover at least one. With entries 5 (run 0) and 21 (run 3) and wanted ids 7 and 22,
  // id 22 is recorded at once and the leaf at 5 is fetched for 7.
  Status walk(const std::vector<pmEntry>& dir, int depth) {
    if (depth > kMaxDepth) return fail("bad world map");
    std::vector<const pmEntry*> leaves;
    for (size_t i = 0; i < dir.size(); i++) {
      const pmEntry& e = dir[i];
      // A leaf entry reaches up to the next entry's id; the last one has no upper bound, so it
      // takes all ids that remain.
      uint64_t end = e.run > 0 ? e.id + e.run : (i + 1 < dir.size() ? dir[i + 1].id : UINT64_MAX);
      auto lo = std::lower_bound(ids.begin(), ids.end(), e.id);
      auto hi = std::lower_bound(lo, ids.end(), end);
      if (lo == hi) continue;
      if (e.run > 0) {
        // The tiles of one run share the same bytes, so each gets the same offset and length.
        // dataOff is not added here.
        for (auto it = lo; it != hi; ++it) out[*it] = pmWhere{e.off, e.ln};
      } else {
        leaves.push_back(&e);
      }
    }
    if (leaves.empty()) return {};
    // Fetch this directory's leaves, at most 12 at once, then walk them in order.
    std::vector<Result<std::vector<pmEntry>>> got(leaves.size(), fail("not fetched"));
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t w = 0; w < std::min(kLeafFetches, leaves.size()); w++)
      workers.emplace_back([&] {
        // next++ hands each index to one worker, which writes only its own slot of got, so no lock
        // is needed. The joins must come before the slots are read.
        for (size_t i; (i = next++) < leaves.size();) {
          auto bytes = curlRange(cancel, map.url, map.leafOff + leaves[i]->off, leaves[i]->ln);
          got[i] = bytes ? parsePMDir(*bytes) : Result<std::vector<pmEntry>>(fail(bytes.error()));
        }
      });
    for (auto& t : workers) t.join();
    for (auto& leaf : got) {
      if (!leaf) return fail(leaf.error());
      if (auto st = walk(*leaf, depth + 1); !st) return st;
    }
    return {};
  }
};

}  // namespace

Result<farPM> openFarPM(const Cancel& cancel, const std::string& url) {
  auto first = curlStart(cancel, url, kFirstBytes);
  if (!first) return fail(first.error());
  const std::string& b = *first;
  // The size test comes first because the fixed header offsets below are read without further
  // checks. Byte 97 must say gzip, as parsePMDir unpacks nothing else.
  if (b.size() < 127 || b.compare(0, 7, "PMTiles") != 0 || b[7] != 3 || b[97] != 2)
    return fail("the world map isn't in the form this program reads");
  farPM m;
  m.url = url;
  m.hdr = b.substr(0, 127);
  m.metaOff = readLittleEndian(b, 24, 8);
  m.metaLen = readLittleEndian(b, 32, 8);
  m.leafOff = readLittleEndian(b, 40, 8);
  m.dataOff = readLittleEndian(b, 56, 8);
  m.tgzipCo = static_cast<uint8_t>(b[98]);
  m.ttype = static_cast<uint8_t>(b[99]);
  m.minZ = static_cast<uint8_t>(b[100]);
  m.maxZ = static_cast<uint8_t>(b[101]);
  uint64_t rootOff = readLittleEndian(b, 8, 8), rootLen = readLittleEndian(b, 16, 8);
  // Comparing with the difference keeps a huge offset plus length from wrapping round. The root
  // must lie wholly within the bytes fetched above.
  if (rootOff > b.size() || rootLen > b.size() - rootOff) return fail("bad world map");
  auto root = parsePMDir(std::string_view(b).substr(rootOff, rootLen));
  if (!root) return fail(root.error());
  m.root = std::move(root.value());
  return m;
}

TileRange tilesIn(uint8_t z, double west, double south, double east, double north) {
  const double n = std::ldexp(1.0, z);
  auto clamp = [&](double v) {
    double f = std::floor(v);
    // Converting a negative or NaN double to an unsigned integer is undefined, so both become 0
    // first.
    if (!(f >= 0)) return 0u;  // also NaN
    return static_cast<uint32_t>(std::min(f, n - 1));
  };
  auto col = [&](double lon) { return clamp((lon + 180) / 360 * n); };
  auto row = [&](double lat) {
    lat = std::clamp(lat, -85.0511, 85.0511);
    return clamp(0.5 * (1 - std::asinh(std::tan(lat * M_PI / 180)) / M_PI) * n);
  };
  // Rows count from the north, so north gives the first row. At zoom 1, longitude 180 gives column
  // 2, which clamp brings back to 1, the last one.
  return TileRange{col(west), row(north), col(east), row(south)};
}

Result<std::map<uint64_t, pmWhere>> farPM::entriesIn(const Cancel& cancel, uint8_t wantZ, double west, double south,
                                                     double east, double north) const {
  std::vector<uint64_t> ids;
  const uint8_t top = std::min<uint8_t>({wantZ, maxZ, 30});  // deeper ids do not fit 64 bits
  for (unsigned z = minZ; z <= top; z++) {
    auto r = tilesIn(static_cast<uint8_t>(z), west, south, east, north);
    for (uint64_t x = r.x0; x <= r.x1; x++)
      for (uint64_t y = r.y0; y <= r.y1; y++)
        ids.push_back(pmTileID(static_cast<uint8_t>(z), static_cast<uint32_t>(x), static_cast<uint32_t>(y)));
  }
  // Tile ids follow a curve through each zoom level, not rows or columns, so they need sorting
  // before Walker's binary searches.
  std::sort(ids.begin(), ids.end());
  std::map<uint64_t, pmWhere> out;
  Walker w{*this, cancel, ids, out};
  if (auto st = w.walk(root, 0); !st) return fail(st.error());
  return out;
}

}  // namespace fh::maps
