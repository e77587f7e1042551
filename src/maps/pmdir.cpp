// The PMTiles directory encoding and tile ids: no files, no network, so
// that the fuzzer and the remote reader can use them alone.
#include <algorithm>

#include "maps/pmtiles.h"
#include "util/gzip.h"
#include "util/varint.h"

namespace fh::maps {

namespace {

constexpr uint64_t kMaxEntries = 50000000;

}  // namespace

Result<std::vector<pmEntry>> parsePMDir(std::string_view gz) {
  auto raw = gunzipBytes(gz, size_t{1} << 30);
  if (!raw) return fail(raw.error() == "too large" ? "bad map file" : raw.error());
  std::string_view s = *raw;
  size_t pos = 0;
  uint64_t count;
  if (!readVarint(s, pos, count) || count > kMaxEntries) return fail("bad map file");
  // Each entry takes at least four bytes: a count beyond that is damage.
  if (count > s.size()) return fail("unexpected EOF");
  std::vector<pmEntry> e(count);
  uint64_t id = 0, v;
  for (auto& x : e) {
    if (!readVarint(s, pos, v)) return fail("unexpected EOF");
    id += v;
    x.id = id;
  }
  for (auto& x : e) {
    if (!readVarint(s, pos, v)) return fail("unexpected EOF");
    x.run = static_cast<uint32_t>(v);
  }
  for (auto& x : e) {
    if (!readVarint(s, pos, v)) return fail("unexpected EOF");
    x.ln = static_cast<uint32_t>(v);
  }
  for (size_t i = 0; i < e.size(); i++) {
    if (!readVarint(s, pos, v)) return fail("unexpected EOF");
    e[i].off = (v == 0 && i > 0) ? e[i - 1].off + e[i - 1].ln : v - 1;
  }
  return e;
}

uint64_t pmTileID(uint8_t z, uint32_t x, uint32_t y) {
  uint64_t base = 0;
  for (int i = 0; i < z; i++) base += 1ull << (2 * i);
  uint64_t n = 1ull << z, d = 0, X = x, Y = y;
  for (uint64_t s = n / 2; s > 0; s /= 2) {
    uint64_t rx = (X & s) ? 1 : 0, ry = (Y & s) ? 1 : 0;
    d += s * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        X = n - 1 - X;
        Y = n - 1 - Y;
      }
      std::swap(X, Y);
    }
  }
  return base + d;
}

}  // namespace fh::maps
