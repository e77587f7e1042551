// Writes the tile-serving benchmark's data: an archive of about 200,000
// tiles (z0-8 whole, the first 112,000 of z9) with two levels of leaf
// directories, the same tiles as z/x/y.pbf files for nginx, and the list of
// tile paths the load generator picks from.
//   make_tile_bench FOLDER
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "maps/cut.h"
#include "util/files.h"

namespace {

using fh::maps::pmEntry;

// Directories of up to per entries over entries; the new level's entries.
std::vector<pmEntry> group(const std::vector<pmEntry>& entries, size_t per, std::string& section) {
  std::vector<pmEntry> up;
  for (size_t i = 0; i < entries.size(); i += per) {
    std::vector<pmEntry> part(entries.begin() + static_cast<std::ptrdiff_t>(i),
                              entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + per)));
    std::string d = fh::maps::buildPMDir(part);
    up.push_back(pmEntry{part.front().id, section.size(), static_cast<uint32_t>(d.size()), 0});
    section += d;
  }
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string out = argv[1];
  std::mt19937 rng(42);
  std::vector<pmEntry> entries;
  std::string data;
  std::ofstream list(out + "/paths.txt");
  size_t count = 0;
  for (uint8_t z = 0; z <= 9; z++)
    for (uint32_t x = 0; x < (1u << z); x++)
      for (uint32_t y = 0; y < (1u << z); y++) {
        if (z == 9 && x >= 219) continue;
        std::string t(200 + rng() % 1200, '\0');
        for (auto& c : t) c = static_cast<char>(rng());
        std::string folder = std::to_string(z);
        folder += '/';
        folder += std::to_string(x);
        std::string rel = folder;
        rel += '/';
        rel += std::to_string(y);
        rel += ".pbf";
        std::filesystem::create_directories(out + "/files/" + folder);
        (void)fh::writeFile(out + "/files/" + rel, t);
        list << rel << "\n";
        entries.push_back(pmEntry{fh::maps::pmTileID(z, x, y), 0, static_cast<uint32_t>(t.size()), 1});
        count++;
        entries.back().off = data.size();
        data += t;
      }
  std::sort(entries.begin(), entries.end(), [](const pmEntry& a, const pmEntry& b) { return a.id < b.id; });
  // Tile data in id order, as a clustered archive keeps it.
  std::string sorted;
  for (auto& e : entries) {
    std::string piece = data.substr(e.off, e.ln);
    e.off = sorted.size();
    sorted += piece;
  }
  std::string leaves;
  std::vector<pmEntry> level2 = group(entries, 512, leaves);
  std::vector<pmEntry> level1 = group(level2, 64, leaves);
  std::string root = fh::maps::buildPMDir(level1);
  fh::maps::pmHead h = fh::maps::headLaidOut(root.size(), 0, leaves.size(), sorted.size());
  h.addressed = h.entries = h.contents = entries.size();
  h.tileCompression = 1;
  h.tileType = 1;
  h.maxZ = 9;
  h.box = {-180, -85, 180, 85};
  std::filesystem::create_directories(out + "/lib/Map/data");
  (void)fh::writeFile(out + "/lib/Map/data/bench.pmtiles", fh::maps::headerBytes(h) + root + leaves + sorted);
  std::printf("%zu tiles, %zu leaf directories on two levels, archive %zu bytes\n", count, level2.size() + level1.size(),
              127 + root.size() + leaves.size() + sorted.size());
  return 0;
}
