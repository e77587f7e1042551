/*
 * Builds PMTiles archives and vector tiles as byte strings for the tests, and reads an archive
 * back through a Node script for comparison. makeArchive turns the tiles into directory entries
 * and a data block, has encodeDir write the directories, and joins the sections behind a header
 * that holds their offsets. The functions in mvt nest from the inside out: values and features go
 * into a layer, whose result is already wrapped as a field of a tile. Both halves rest on the same
 * varint encoding.
 */
#include "maps/archives.h"

#include <boost/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "util/gzip.h"

namespace fh::test {

namespace {

// Stores v as eight bytes, lowest first. The string isn't grown, so at + 8 must lie within it.
void le(std::string& h, size_t at, uint64_t v) {
  for (int i = 0; i < 8; i++) h[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes AC 02,
// and 0 is a single 00.
void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Writes column by column: all ids, then runs, lengths and offsets. Ids are stored as differences
// (5, 8 gives 5, 3), so entries must be in ascending order or the unsigned subtraction wraps.
std::string encodeDir(const std::vector<pmEntry>& e, bool gz) {
  std::string s;
  varint(s, e.size());
  uint64_t last = 0;
  for (const auto& x : e) {
    varint(s, x.id - last);
    last = x.id;
  }
  for (const auto& x : e) varint(s, x.run);
  for (const auto& x : e) varint(s, x.ln);
  // 0 means "right after the previous entry"; other offsets are stored plus one, so a real offset
  // 0 becomes 1 and can't be confused with it.
  for (size_t i = 0; i < e.size(); i++)
    varint(s, i > 0 && e[i].off == e[i - 1].off + e[i - 1].ln ? 0 : e[i].off + 1);
  return gz ? gzipBytes(s) : s;
}

std::string makeArchive(const std::map<uint64_t, std::string>& tiles, const ArchiveOptions& o) {
  std::vector<pmEntry> entries;
  std::string data;
  std::map<std::string, uint64_t> stored;
  for (const auto& [id, bytes] : tiles) {
    // The map delivers ids in ascending order, so equal neighbours lengthen the last run: tiles 4
    // and 5 with the same bytes make one entry with run 2.
    if (!entries.empty() && entries.back().id + entries.back().run == id &&
        data.compare(entries.back().off, entries.back().ln, bytes) == 0) {
      entries.back().run++;
      continue;
    }
    uint64_t off = data.size();
    // Equal tiles that aren't neighbours share one copy only when shareContents is set; otherwise
    // the bytes are stored again.
    if (auto it = stored.find(bytes); o.shareContents && it != stored.end()) {
      off = it->second;
    } else {
      data += bytes;
      if (o.shareContents) stored[bytes] = off;
    }
    entries.push_back(pmEntry{id, off, static_cast<uint32_t>(bytes.size()), 1});
  }
  std::string root, leaves;
  const bool gz = o.dirCompression == 2;
  if (o.leafSize == 0) {
    root = encodeDir(entries, gz);
  } else {
    std::vector<pmEntry> rootEntries;
    for (size_t i = 0; i < entries.size(); i += o.leafSize) {
      std::vector<pmEntry> part(entries.begin() + static_cast<std::ptrdiff_t>(i),
                                entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + o.leafSize)));
      std::string leaf = encodeDir(part, gz);
      // A run of 0 marks an entry that points to a leaf, with its offset counted from the start of
      // the leaves. Ten entries with leafSize 4 give leaves of 4, 4 and 2.
      rootEntries.push_back(pmEntry{part.front().id, leaves.size(), static_cast<uint32_t>(leaf.size()), 0});
      leaves += leaf;
    }
    root = encodeDir(rootEntries, gz);
  }
  std::string h(127, '\0');
  h.replace(0, 7, "PMTiles");
  h[7] = 3;
  // Must match the order of the return below. With a root of 50 bytes and metadata of 20, metadata
  // starts at 177 and leaves at 197.
  const uint64_t metaOff = 127 + root.size(), leafOff = metaOff + o.metadata.size();
  le(h, 8, 127);
  le(h, 16, root.size());
  le(h, 24, metaOff);
  le(h, 32, o.metadata.size());
  le(h, 40, leafOff);
  le(h, 48, leaves.size());
  le(h, 56, leafOff + leaves.size());
  le(h, 64, data.size());
  h[97] = static_cast<char>(o.dirCompression);
  h[98] = static_cast<char>(o.tileCompression);
  h[99] = static_cast<char>(o.tileType);
  h[100] = static_cast<char>(o.minZ);
  h[101] = static_cast<char>(o.maxZ);
  return h + root + o.metadata + leaves + data;
}

// Gives null when the command can't run or prints no valid JSON. The paths stand in single quotes
// in a shell command, so they must contain none.
boost::json::value jsRead(const std::string& file, int maxZ, const std::vector<std::string>& only) {
  std::string cmd = "cd '" + std::string(FERNHOLD_SOURCE_DIR) + "/tests/ui' && node pmtiles-read.mjs '" + file +
                    "' " + std::to_string(maxZ);
  if (!only.empty()) {
    std::string list = file + ".list";
    // The stream closes at the end of this block, so the list is fully written before node opens
    // it.
    std::ofstream out(list);
    for (const auto& t : only) out << t << "\n";
    cmd += " '" + list + "'";
  }
  cmd += "" + std::string(std::getenv("FH_JS_DEBUG") ? "" : " 2>/dev/null");
  std::string text;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    pclose(f);
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return boost::json::value();
  return v;
}

namespace mvt {

// The field number sits above the three bits of the wire type: field 3 with type 2 gives 26.
std::string key(uint32_t field, uint32_t wire) {
  std::string s;
  test::varint(s, field << 3 | wire);
  return s;
}
std::string num(uint32_t field, uint64_t v) {
  std::string s = key(field, 0);
  test::varint(s, v);
  return s;
}
std::string bytes(uint32_t field, const std::string& b) {
  std::string s = key(field, 2);
  test::varint(s, b.size());
  return s + b;
}
std::string packed(const std::vector<uint64_t>& v) {
  std::string s;
  for (auto x : v) test::varint(s, x);
  return s;
}
// Zigzag keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3.
uint64_t zz(int64_t n) { return static_cast<uint64_t>((n << 1) ^ (n >> 63)); }
std::string text(const std::string& s) { return bytes(1, s); }
// The eight bytes are copied in the machine's own order, which fits the format on little-endian
// machines.
std::string dbl(double d) {
  std::string s = key(3, 1);
  char b[8];
  std::memcpy(b, &d, 8);
  return s + std::string(b, 8);
}
std::string sint(int64_t v) { return num(6, zz(v)); }
// The tags are pairs of indexes into the keys and values of the layer that holds the feature.
std::string feature(const std::vector<uint64_t>& tags, uint64_t type, const std::vector<uint64_t>& geometry) {
  return bytes(2, packed(tags)) + num(3, type) + bytes(4, packed(geometry));
}
// Because the result carries its field header, several layers can be joined end to end into one
// tile.
std::string layer(const std::string& name, const std::vector<std::string>& features,
                  const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  std::string s = bytes(1, name);
  for (const auto& f : features) s += bytes(2, f);
  for (const auto& k : keys) s += bytes(3, k);
  for (const auto& v : values) s += bytes(4, v);
  return bytes(3, s + num(5, 4096));
}

// Tags 0,0 and 1,1 pair "name" with the given name and "kind" with "locality". A town at (10, -3)
// has its coordinates written as 20 and 5.
std::string town(const std::string& name, int64_t x, int64_t y) {
  return layer("places", {feature({0, 0, 1, 1}, 1, {9, zz(x), zz(y)})}, {"name", "kind"}, {text(name), text("locality")});
}

}  // namespace mvt

}  // namespace fh::test
