// Writing PMTiles version 3: the directory encoding (varints of the entry
// count, id deltas, runs, lengths and offsets + 1, where 0 means "right
// after the previous entry"), gzip at level 9; the 127-byte header; and a
// root that always fits the first 16 KiB together with the header.
#include <charconv>
#include <cmath>

#include "maps/cut.h"
#include "util/gzip.h"
#include "util/varint.h"

namespace fh::maps {

namespace {

// Stores v low byte first: 127 at width 4 becomes 7F 00 00 00. The string must already reach at +
// width, since bytes are replaced and not appended.
void put(std::string& h, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; i++) h[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t e7(double deg) { return static_cast<uint32_t>(static_cast<int32_t>(std::llround(deg * 1e7))); }

}  // namespace

std::string buildPMDir(const std::vector<pmEntry>& e) {
  std::string s;
  appendVarint(s, e.size());
  uint64_t last = 0;
  for (const auto& x : e) {
    // Entries must come in ascending id order, or this unsigned difference wraps. Ids 5, 6 and 9
    // are written as 5, 1 and 3.
    appendVarint(s, x.id - last);
    last = x.id;
  }
  for (const auto& x : e) appendVarint(s, x.run);
  for (const auto& x : e) appendVarint(s, x.ln);
  // The first entry has no predecessor, so it is written as offset + 1 even at offset 0. A
  // 100-byte entry at 0 followed by one at 100 gives 1, then 0.
  for (size_t i = 0; i < e.size(); i++)
    appendVarint(s, i > 0 && e[i].off == e[i - 1].off + e[i - 1].ln ? 0 : e[i].off + 1);
  return gzipBytes(s, 9);
}

Dirs layoutDirs(const std::vector<pmEntry>& entries, size_t firstRead) {
  Dirs d;
  d.root = buildPMDir(entries);
  if (127 + d.root.size() <= firstRead) return d;
  // Doubling the leaf size shrinks the root: 10000 entries at 4096 make leaves of 4096, 4096 and
  // 1808, and a root of three entries.
  for (size_t leafSize = 4096;; leafSize *= 2) {
    std::vector<pmEntry> root;
    d.leaves.clear();
    for (size_t i = 0; i < entries.size(); i += leafSize) {
      auto from = entries.begin() + static_cast<std::ptrdiff_t>(i);
      auto to = entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + leafSize));
      std::string leaf = buildPMDir(std::vector<pmEntry>(from, to));
      // The offset is the length of the leaves so far, so it must be taken before this leaf is
      // appended.
      root.push_back(pmEntry{from->id, d.leaves.size(), static_cast<uint32_t>(leaf.size()), 0});
      d.leaves += leaf;
    }
    d.root = buildPMDir(root);
    // A root of one entry cannot shrink further, so the loop ends there whatever its size.
    if (127 + d.root.size() <= firstRead || root.size() == 1) return d;
  }
}

std::string headerBytes(const pmHead& h) {
  std::string b(127, '\0');
  b.replace(0, 7, "PMTiles");
  b[7] = 3;
  put(b, 8, 127, 8);
  put(b, 16, h.rootLen, 8);
  put(b, 24, h.metaOff, 8);
  put(b, 32, h.metaLen, 8);
  put(b, 40, h.leafOff, 8);
  put(b, 48, h.leafLen, 8);
  put(b, 56, h.dataOff, 8);
  put(b, 64, h.dataLen, 8);
  put(b, 72, h.addressed, 8);
  put(b, 80, h.entries, 8);
  put(b, 88, h.contents, 8);
  b[96] = static_cast<char>(h.clustered);
  b[97] = 2;
  b[98] = static_cast<char>(h.tileCompression);
  b[99] = static_cast<char>(h.tileType);
  b[100] = static_cast<char>(h.minZ);
  b[101] = static_cast<char>(h.maxZ);
  for (int i = 0; i < 4; i++) put(b, 102 + 4 * static_cast<size_t>(i), e7(h.box[static_cast<size_t>(i)]), 4);
  b[118] = static_cast<char>(h.centerZ);
  put(b, 119, e7((h.box[0] + h.box[2]) / 2), 4);
  put(b, 123, e7((h.box[1] + h.box[3]) / 2), 4);
  return b;
}

pmHead headLaidOut(uint64_t rootLen, uint64_t metaLen, uint64_t leafLen, uint64_t dataLen) {
  pmHead h;
  h.rootLen = rootLen;
  h.metaOff = 127 + rootLen;
  h.metaLen = metaLen;
  h.leafOff = h.metaOff + metaLen;
  h.leafLen = leafLen;
  h.dataOff = h.leafOff + leafLen;
  h.dataLen = dataLen;
  return h;
}

// Zoom z owns 4^z ids, following those of all lower zooms. Id 5 is past zoom 0 (id 0) and zoom 1
// (ids 1 to 4), so it is the first of zoom 2.
uint8_t pmZoom(uint64_t id) {
  uint64_t base = 0;
  for (uint8_t z = 0; z < 32; z++) {
    uint64_t count = 1ull << (2 * z);
    if (id < base + count) return z;
    base += count;
  }
  return 32;
}

std::string shortFloat(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  if (e == std::string::npos) return s;  // inf, nan
  int exp = std::atoi(s.c_str() + e + 1);
  // Exponents from -4 to 5 are printed plainly: 100000 stays as it is, while 1234567 becomes
  // 1.234567e+06.
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// runSat puts this text in the note it compares before resuming, so a change of format makes
// unfinished downloads start again.
std::string boxText(const Box& b) {
  std::string s = "[";
  for (size_t i = 0; i < 4; i++) {
    if (i > 0) s += ' ';
    s += shortFloat(b[i]);
  }
  s += ']';
  return s;
}

std::string partsText(const std::vector<cutPart>& parts) {
  std::string s = "[";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) s += " ";
    s += '{';
    s += boxText(parts[i].box);
    s += ' ';
    s += std::to_string(parts[i].maxZ);
    s += '}';
  }
  return s + "]";
}

}  // namespace fh::maps
