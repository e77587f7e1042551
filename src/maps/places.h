// Town names for the map's search, read from the "places" layer of the
// street archive's vector tiles (Mapbox Vector Tile version 2), with a tiny
// protobuf walker that builds no objects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "maps/cut.h"
#include "util/cancel.h"
#include "util/result.h"

namespace fh::maps {

// Calls visit(field, wire type, number, bytes) for each field of one
// message, in order: varints and fixed 64/32-bit values in number (little-
// endian), length-delimited payloads in bytes. Stops silently at anything
// malformed (unknown wire types, bad varints, values past the end).
void pbWalk(std::string_view msg,
            const std::function<void(uint32_t field, uint32_t wire, uint64_t num, std::string_view bytes)>& visit);

// The varints of a packed field, up to the end or the first bad one.
std::vector<uint64_t> pbPacked(std::string_view bytes);

struct tilePlace {
  std::string name, kind;
  double rank = 99;  // the feature's "min_zoom"
  double x = 0, y = 0;  // inside the tile, 0 ≤ x, y < 1 from the left and top
};

// The named points of the "places" layer of one uncompressed tile.
std::vector<tilePlace> tilePlaces(std::string_view tile);

// Writes the localities of the street archive inside the parts (at the
// first part's zoom, at most 12) to out as a JSON list of
// [name, "locality", lon, lat], best ranked first. Returns how many.
Result<size_t> widePlaces(const Cancel& cancel, const std::string& archive, const std::vector<cutPart>& parts,
                          const std::string& out);

}  // namespace fh::maps
