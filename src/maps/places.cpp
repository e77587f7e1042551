// The town list of a street archive: localities at one zoom level inside
// the asked-for parts, one per name and 1/25-degree grid cell, best ranked
// first.
#include "maps/places.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "util/files.h"
#include "util/gzip.h"
#include "util/json.h"

namespace fh::maps {

namespace {

double round4(double v) { return std::round(v * 1e4) / 1e4; }

}  // namespace

Result<size_t> widePlaces(const Cancel& cancel, const std::string& archive, const std::vector<cutPart>& parts,
                          const std::string& out) {
  auto opened = pmArchive::openPM(archive);
  if (!opened) return fail(opened.error());
  pmArchive& a = **opened;
  // Without parts nothing is written to out, and parts.front() below would have no element to
  // refer to.
  if (parts.empty()) return size_t{0};
  // With a first part of depth 15 the tiles are read at zoom 12; with depth 10, at zoom 10.
  const uint8_t z = std::min<uint8_t>(parts.front().maxZ, 12);
  const double n = std::ldexp(1.0, z);

  struct Row {
    std::string name;
    double rank, lon, lat;
  };
  std::vector<Row> rows;
  std::set<std::string> seen;
  for (const auto& part : parts) {
    // Compares the depths before the limit of 12, so a part of depth 13 is skipped when the first
    // has 15.
    if (part.maxZ != parts.front().maxZ) continue;
    auto r = tilesIn(z, part.box[0], part.box[1], part.box[2], part.box[3]);
    for (uint64_t x = r.x0; x <= r.x1; x++) {
      if (cancel.fired()) return fail(cancel.error());
      for (uint64_t y = r.y0; y <= r.y1; y++) {
        auto t = a.tile(z, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
        // Tiles that are unreadable, absent or empty are passed over, as are those that don't
        // unpack, so one bad tile doesn't cost the whole list.
        if (!t || !t->has_value() || (*t)->empty()) continue;
        std::string bytes = std::move(**t);
        if (a.tileGzip) {
          auto plain = gunzipBytes(bytes, size_t{256} << 20);
          if (!plain) continue;
          bytes = std::move(plain.value());
        }
        for (auto& p : tilePlaces(bytes)) {
          if (p.kind != "locality") continue;
          // Adds the place inside the tile to the tile's number: at zoom 12, x 2048 with p.x 0.5
          // gives 2048.5 / 4096 * 360 - 180, about 0.044 degrees.
          double lon = (static_cast<double>(x) + p.x) / n * 360 - 180;
          // The inverse of the row formula in tilesIn: y 2048 with p.y 0 at zoom 12 gives latitude
          // 0.
          double lat = std::atan(std::sinh((1 - 2 * (static_cast<double>(y) + p.y) / n) * M_PI)) * 180 / M_PI;
          // Grid cells are 0.04 degrees wide, so the same town met again in a neighbouring tile or
          // an overlapping part usually gives the same key. Longitude 0.044 falls in cell 1.
          std::string key = p.name + "|" + std::to_string(std::llround(lon * 25)) + "|" +
                            std::to_string(std::llround(lat * 25));
          if (!seen.insert(key).second) continue;
          rows.push_back(Row{std::move(p.name), p.rank, round4(lon), round4(lat)});
        }
      }
    }
  }
  // A lower rank comes first and equal ranks go by name. Rows equal in both keep the order in
  // which they were found.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& l, const Row& r) { return l.rank != r.rank ? l.rank < r.rank : l.name < r.name; });

  std::string text = "[";
  for (size_t i = 0; i < rows.size(); i++) {
    if (i > 0) text += ',';
    text += '[';
    json::quoteTo(rows[i].name, text);
    text += ",\"locality\",";
    (void)json::numberTo(rows[i].lon, text);
    text += ',';
    (void)json::numberTo(rows[i].lat, text);
    text += ']';
  }
  text += ']';
  if (auto st = writeStateFile(out, text, 0644); !st) return fail(st.error());
  return rows.size();
}

}  // namespace fh::maps
