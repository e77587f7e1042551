// Writes the demo library's small map: Map/data/demo.pmtiles, vector tiles
// of a made-up valley (land, a lake, roads and three towns, zoom 0 to 12)
// in the archive form the program serves, Map/data/index.json describing it,
// and Map/data/places.json, its towns for the map page's search (the same
// list a wide-map download makes).
// The output depends only on this file, so it can be checked in and
// compared with a fresh run.
//   fernhold-demo-map OUTPUT_FOLDER
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "maps/cut.h"
#include "maps/places.h"
#include "util/cancel.h"
#include "util/files.h"
#include "util/gzip.h"

namespace {

using fh::maps::pmEntry;

// Writes seven bits a byte, lowest first, with the top bit set on all but the last byte. 300
// becomes AC 02, and zero still takes one byte.
void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
// A protobuf number field: the key is the field number shifted left by three, with wire type 0 in
// the low bits. Field 3 has the key byte 24.
std::string num(uint32_t field, uint64_t v) {
  std::string s;
  varint(s, field << 3);
  varint(s, v);
  return s;
}
// A protobuf field with wire type 2: key, length, then the content. Strings, packed lists and
// nested messages share this form, so calls can be nested from the inside out.
std::string bytes(uint32_t field, const std::string& b) {
  std::string s;
  varint(s, field << 3 | 2);
  varint(s, b.size());
  return s + b;
}
// Values are written as they come, so signed coordinates must pass through zz first. A negative
// number would otherwise become a ten-byte varint.
std::string packed(const std::vector<int64_t>& v) {
  std::string s;
  for (auto x : v) varint(s, static_cast<uint64_t>(x));
  return s;
}
// Zigzag form keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3.
int64_t zz(int64_t n) { return (n << 1) ^ (n >> 63); }

struct Town {
  const char* name;
  double lon, lat;
  int minZoom;
};
// The last number is the first zoom at which tile() shows the town.
const Town kTowns[] = {{"Millford", 11.25, 46.05, 8}, {"Stonebridge", 11.30, 46.02, 9}, {"Eastbrook", 11.33, 46.07, 10}};
const double kLake[4] = {11.27, 46.035, 11.29, 46.045};  // west, south, east, north
constexpr int kExtent = 4096;
// Roads as lines of lon/lat points, with their kind.
struct Road {
  const char* kind;
  std::vector<std::pair<double, double>> points;
};
const Road kRoads[] = {
    {"major_road", {{11.20, 46.055}, {11.25, 46.05}, {11.30, 46.02}, {11.40, 46.01}}},
    {"major_road", {{11.25, 46.05}, {11.29, 46.06}, {11.33, 46.07}, {11.40, 46.09}}},
    {"minor_road", {{11.265, 46.03}, {11.295, 46.03}, {11.30, 46.05}, {11.265, 46.05}, {11.265, 46.03}}},
};

// Position of lon/lat inside tile z/x/y, in tile units.
std::pair<int64_t, int64_t> inTile(int z, uint32_t x, uint32_t y, double lon, double lat) {
  // The world is 2^z tiles wide, and subtracting x leaves the position within this tile. At zoom
  // 0, longitude 11.25 gives 191.25 / 360 = 0.53125, so 2176 of 4096 units. Points outside the
  // tile come out below 0 or above 4096, which the callers allow for.
  const double n = std::ldexp(1.0, z);
  const double fx = (lon + 180) / 360 * n - x;
  // Web Mercator with y growing southward, so a northern point has the smaller y.
  const double fy = 0.5 * (1 - std::asinh(std::tan(lat * M_PI / 180)) / M_PI) * n - y;
  return {std::llround(fx * kExtent), std::llround(fy * kExtent)};
}

// Drawing commands pack a repeat count above a three-bit code: 9 is one move, 26 is three lines,
// 15 closes the ring. Each step is relative to the last point. Going right, down, then left, with
// y pointing down, gives the winding that vector tiles require for an outer ring, so keep x0 < x1
// and y0 < y1.
std::string square(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  return packed({9, zz(x0), zz(y0), 26, zz(x1 - x0), 0, 0, zz(y1 - y0), zz(x0 - x1), 0, 15});
}

std::string line(int z, uint32_t x, uint32_t y, const std::vector<std::pair<double, double>>& points) {
  std::vector<int64_t> g;
  int64_t cx = 0, cy = 0;
  for (size_t i = 0; i < points.size(); i++) {
    if (i == 0) g.push_back(9);
    // One command covers all remaining points, so it is written once, before the second point.
    // Four points give 3 << 3 | 2 = 26.
    if (i == 1) g.push_back(static_cast<int64_t>((points.size() - 1) << 3 | 2));
    auto [px, py] = inTile(z, x, y, points[i].first, points[i].second);
    g.push_back(zz(px - cx));
    g.push_back(zz(py - cy));
    // Coordinates are stored as differences, so the cursor must follow each point. The first one
    // is measured from 0, 0.
    cx = px;
    cy = py;
  }
  return packed(g);
}

// Builds one uncompressed tile as four layers. In a layer, field 1 is the name, 2 a feature, 3 a
// key, 4 a value, 5 the extent and 15 the version. In a feature, 2 holds the tags, 3 the geometry
// type (1 point, 2 line, 3 polygon) and 4 the drawing commands.
std::string tile(int z, uint32_t x, uint32_t y) {
  // earth: the whole tile.
  std::string earth = bytes(1, "earth") + bytes(2, num(3, 3) + bytes(4, square(0, 0, kExtent, kExtent))) +
                      num(5, kExtent) + num(15, 2);
  // water: the lake, in this tile's units (it may reach past the edges).
  auto [lx0, ly0] = inTile(z, x, y, kLake[0], kLake[3]);
  // The corners are north-west, then south-east, because y grows southward and square() wants the
  // smaller values first.
  auto [lx1, ly1] = inTile(z, x, y, kLake[2], kLake[1]);
  std::string water = bytes(1, "water") + bytes(2, num(3, 3) + bytes(4, square(lx0, ly0, lx1, ly1))) +
                      bytes(3, "kind") + bytes(4, bytes(1, "lake")) + num(5, kExtent) + num(15, 2);
  // roads: from zoom 8 on, with their kind.
  std::string roads = bytes(1, "roads");
  if (z >= 8) {
    std::vector<std::string> kinds;
    for (const auto& r : kRoads) {
      // Features refer to a kind by its place in the value list, so each kind is stored once: the
      // three roads get 0, 0 and 1. The list must be written out below in this same order.
      size_t at = std::find(kinds.begin(), kinds.end(), r.kind) - kinds.begin();
      if (at == kinds.size()) kinds.push_back(r.kind);
      roads += bytes(2, bytes(2, packed({0, static_cast<int64_t>(at)})) + num(3, 2) + bytes(4, line(z, x, y, r.points)));
    }
    roads += bytes(3, "kind");
    for (const auto& k : kinds) roads += bytes(4, bytes(1, k));
  }
  roads += num(5, kExtent) + num(15, 2);
  // places: the towns shown from their zoom on, with name, kind and min_zoom.
  std::string places = bytes(1, "places");
  // "locality" takes place 0 and is shared by all towns. Each town then adds its name and its
  // zoom, so the first town shown uses places 1 and 2, the next 3 and 4.
  std::vector<std::string> values = {bytes(1, "locality")};
  for (const auto& t : kTowns) {
    auto [px, py] = inTile(z, x, y, t.lon, t.lat);
    // The far edges are excluded, so a town exactly on a border lands in one tile and is not drawn
    // twice.
    if (z < t.minZoom || px < 0 || py < 0 || px >= kExtent || py >= kExtent) continue;
    const uint64_t nameAt = values.size();
    values.push_back(bytes(1, t.name));
    values.push_back(num(5, static_cast<uint64_t>(t.minZoom)));
    places += bytes(2, bytes(2, packed({0, static_cast<int64_t>(nameAt), 1, 0, 2, static_cast<int64_t>(nameAt + 1)})) +
                           num(3, 1) + bytes(4, packed({9, zz(px), zz(py)})));
  }
  // The order of the keys gives their numbers 0, 1 and 2, which the tags above use as name, kind
  // and min_zoom.
  places += bytes(3, "name") + bytes(3, "kind") + bytes(3, "min_zoom");
  for (const auto& v : values) places += bytes(4, v);
  places += num(5, kExtent) + num(15, 2);
  return bytes(3, earth) + bytes(3, water) + bytes(3, roads) + bytes(3, places);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fernhold-demo-map OUTPUT_FOLDER\n");
    return 2;
  }
  const std::string out = argv[1];
  const fh::maps::Box box = {11.2, 46.0, 11.4, 46.1};
  // Keyed by tile ID, so the loop below lays out entries and data in ascending ID order, as a
  // PMTiles directory needs, whatever order the tiles are made in.
  std::map<uint64_t, std::string> tiles;
  for (int z = 0; z <= 12; z++) {
    auto r = fh::maps::tilesIn(static_cast<uint8_t>(z), box[0], box[1], box[2], box[3]);
    for (uint32_t x = r.x0; x <= r.x1; x++)
      for (uint32_t y = r.y0; y <= r.y1; y++) tiles[fh::maps::pmTileID(static_cast<uint8_t>(z), x, y)] = fh::gzipBytes(tile(z, x, y), 9);
  }
  std::vector<pmEntry> entries;
  std::string data;
  for (const auto& [id, t] : tiles) {
    // The offset is taken before the tile is appended and counts from the start of the tile data,
    // not of the archive.
    entries.push_back(pmEntry{id, data.size(), static_cast<uint32_t>(t.size()), 1});
    data += t;
  }
  fh::maps::Dirs dirs = fh::maps::layoutDirs(entries);
  const std::string meta = fh::gzipBytes(
      R"({"name":"Demo valley","format":"pbf","vector_layers":[{"id":"earth"},{"id":"water"},{"id":"roads"},{"id":"places"}]})", 9);
  fh::maps::pmHead h = fh::maps::headLaidOut(dirs.root.size(), meta.size(), dirs.leaves.size(), data.size());
  // Each tile gets its own entry and its own copy of the data, even where two tiles are equal, so
  // the three counts are the same.
  h.addressed = h.entries = h.contents = entries.size();
  // In a PMTiles header, compression 2 means gzip and type 1 means vector tiles. Both must agree
  // with what the loop above produced.
  h.tileCompression = 2;
  h.tileType = 1;
  h.minZ = 0;
  h.maxZ = 12;
  h.centerZ = 10;
  h.box = box;
  // The parts must be joined in the order in which their sizes went to headLaidOut, or the offsets
  // in the header point at the wrong bytes.
  const std::string archive = fh::maps::headerBytes(h) + dirs.root + meta + dirs.leaves + data;
  const std::string index = "{\n \"name\": \"Demo valley\",\n \"bbox\": [11.2, 46.0, 11.4, 46.1],\n"
                            " \"streets\": \"demo.pmtiles\",\n \"maxzoom\": 12\n}\n";
  for (auto [name, content] : {std::pair<std::string, const std::string*>{"demo.pmtiles", &archive},
                               std::pair<std::string, const std::string*>{"index.json", &index}}) {
    if (auto st = fh::writeFile(out + "/" + name, *content, 0644); !st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 1;
    }
  }
  // Works from the archive by its path, so it has to come after the loop that writes demo.pmtiles.
  auto towns = fh::maps::widePlaces(fh::Cancel(), out + "/demo.pmtiles", {{box, 12}}, out + "/places.json");
  if (!towns) {
    std::fprintf(stderr, "%s\n", towns.error().c_str());
    return 1;
  }
  std::printf("Wrote %s/demo.pmtiles (%zu tiles, %zu bytes), index.json and places.json (%zu towns)\n", out.c_str(),
              tiles.size(), archive.size(), static_cast<size_t>(*towns));
  return 0;
}
