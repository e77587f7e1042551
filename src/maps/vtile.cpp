// Protobuf wire format: each field is a varint key (field << 3 | wire type)
// followed by a varint (0), 8 bytes (1), a varint length and payload (2) or
// 4 bytes (5). Vector tiles: a tile holds layers (3); a layer its name (1),
// features (2), keys (3), values (4) and extent (5); a feature its packed
// tags (2), geometry type (3) and packed geometry commands (4).
#include <cstring>
#include <variant>

#include "maps/places.h"
#include "util/varint.h"

namespace fh::maps {

namespace {

// Zigzag coding keeps the sign in the lowest bit, so 0, 1, 2, 3 stand for 0, -1, 1, -2. For 3 the
// shift gives 1, and the exclusive or with -1 turns that into -2.
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

using Value = std::variant<std::monostate, std::string, double>;

// Text stays a string and the numeric forms become a double, so a caller has just two types to
// test. Another field leaves the value empty, and the caller still stores it, because tags refer
// to values by index.
Value readValue(std::string_view msg) {
  Value v;
  pbWalk(msg, [&](uint32_t f, uint32_t w, uint64_t n, std::string_view b) {
    if (f == 1 && w == 2) v = std::string(b);
    else if (f == 2 && w == 5) {
      float x;
      // The four bytes arrive as a number in the low half of n. Copying the bits recovers the
      // float, where a cast would convert the number itself.
      uint32_t bits = static_cast<uint32_t>(n);
      std::memcpy(&x, &bits, 4);
      v = static_cast<double>(x);
    } else if (f == 3 && w == 1) {
      double x;
      std::memcpy(&x, &n, 8);
      v = x;
    } else if (f == 4 && w == 0) v = static_cast<double>(static_cast<int64_t>(n));
    else if (f == 5 && w == 0) v = static_cast<double>(n);
    else if (f == 6 && w == 0) v = static_cast<double>(unzigzag(n));
  });
  return v;
}

}  // namespace

// Broken or cut-off input ends the walk without an error, and the fields visited before it stand.
// The bytes given to visit point into s, so they last only as long as its buffer.
void pbWalk(std::string_view s,
            const std::function<void(uint32_t field, uint32_t wire, uint64_t num, std::string_view bytes)>& visit) {
  size_t pos = 0;
  while (pos < s.size()) {
    uint64_t key;
    if (!readVarint(s, pos, key)) return;
    const auto field = static_cast<uint32_t>(key >> 3);
    const auto wire = static_cast<uint32_t>(key & 7);
    uint64_t n = 0;
    switch (wire) {
      case 0:
        if (!readVarint(s, pos, n)) return;
        visit(field, wire, n, {});
        break;
      case 1:
      case 5: {
        size_t width = wire == 1 ? 8 : 4;
        if (s.size() - pos < width) return;
        visit(field, wire, readLittleEndian(s, pos, static_cast<int>(width)), {});
        pos += width;
        break;
      }
      case 2:
        // The length is compared with what remains, since pos + n could overflow for a huge n.
        if (!readVarint(s, pos, n) || n > s.size() - pos) return;
        visit(field, wire, 0, s.substr(pos, n));
        pos += n;
        break;
      default:
        return;
    }
  }
}

std::vector<uint64_t> pbPacked(std::string_view bytes) {
  std::vector<uint64_t> out;
  size_t pos = 0;
  uint64_t v;
  while (pos < bytes.size() && readVarint(bytes, pos, v)) out.push_back(v);
  return out;
}

std::vector<tilePlace> tilePlaces(std::string_view tile) {
  std::vector<tilePlace> out;
  pbWalk(tile, [&](uint32_t f, uint32_t w, uint64_t, std::string_view layer) {
    if (f != 3 || w != 2) return;
    std::string_view name;
    std::vector<std::string_view> features, keys;
    std::vector<Value> values;
    uint64_t extent = 4096;
    // The layer is collected whole before its features are read, because their tags are indexes
    // into keys and values that may come later in the bytes.
    pbWalk(layer, [&](uint32_t lf, uint32_t lw, uint64_t n, std::string_view b) {
      if (lf == 1 && lw == 2) name = b;
      else if (lf == 2 && lw == 2) features.push_back(b);
      else if (lf == 3 && lw == 2) keys.push_back(b);
      else if (lf == 4 && lw == 2) values.push_back(readValue(b));
      else if (lf == 5 && lw == 0) extent = n;
    });
    if (name != "places") return;
    for (auto feature : features) {
      std::vector<uint64_t> tags, geometry;
      uint64_t type = 0;
      pbWalk(feature, [&](uint32_t ff, uint32_t fw, uint64_t n, std::string_view b) {
        if (ff == 2 && fw == 2) tags = pbPacked(b);
        else if (ff == 3 && fw == 0) type = n;
        else if (ff == 4 && fw == 2) geometry = pbPacked(b);
      });
      // Only points pass: 9 is a "move to" command with a count of 1 (1 << 3 | 1), followed by x
      // and y.
      if (type != 1 || geometry.size() <= 2 || geometry[0] != 9) continue;
      tilePlace p;
      // Tags come in pairs of key index and value index. A pair that points outside either list is
      // skipped, as is an odd last tag.
      for (size_t i = 0; i + 1 < tags.size(); i += 2) {
        if (tags[i] >= keys.size() || tags[i + 1] >= values.size()) continue;
        const std::string_view key = keys[tags[i]];
        const Value& v = values[tags[i + 1]];
        const auto* text = std::get_if<std::string>(&v);
        if (key == "name") p.name = text ? *text : "";
        else if (key == "kind") p.kind = text ? *text : "";
        else if (key == "min_zoom" && std::holds_alternative<double>(v)) p.rank = std::get<double>(v);
      }
      const double e = static_cast<double>(extent);
      // The result is a fraction of the tile's width: with extent 4096, a raw 4096 unzigzags to
      // 2048 and gives 0.5.
      p.x = static_cast<double>(unzigzag(geometry[1])) / e;
      p.y = static_cast<double>(unzigzag(geometry[2])) / e;
      // The negated form also drops NaN, which 0 / 0 gives when the extent is 0. Points in the
      // margin beyond the tile's edge go too.
      if (p.name.empty() || !(p.x >= 0 && p.x < 1) || !(p.y >= 0 && p.y < 1)) continue;
      out.push_back(std::move(p));
    }
  });
  return out;
}

}  // namespace fh::maps
