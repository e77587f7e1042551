// Test-side PMTiles writing and reading, independent of the program's own:
// archives with runs and leaves for the tests to read and cut, and the
// official JavaScript reader (npm pmtiles) to check what the program wrote.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "maps/pmtiles.h"
#include "support/hex.h"

namespace fh::test {
using maps::pmEntry;
}

namespace fh::test {

void varint(std::string& out, uint64_t v);

// A directory in the format's encoding (offsets as v + 1, or 0 when an
// entry follows its predecessor directly).
std::string encodeDir(const std::vector<pmEntry>& e, bool gz = true);

struct ArchiveOptions {
  size_t leafSize = 0;  // > 0: a root pointing to leaves of this many entries
  uint8_t tileType = 1, tileCompression = 2, dirCompression = 2;
  uint8_t minZ = 0, maxZ = 14;
  std::string metadata;   // stored as given
  bool shareContents = false;  // equal tiles anywhere stored once (else only runs share)
};

// An archive of tiles by id; equal consecutive tiles become runs.
std::string makeArchive(const std::map<uint64_t, std::string>& tiles, const ArchiveOptions& o = {});

// What the JavaScript reader finds: {"tiles": {"z/x/y": hex}, "ids", "header",
// "metadata"}; all tiles up to maxZ, or only those listed as "z/x/y".
boost::json::value jsRead(const std::string& file, int maxZ, const std::vector<std::string>& only = {});

// A small vector-tile (protobuf) writer: fields, packed varints, values,
// features and layers.
namespace mvt {
std::string key(uint32_t field, uint32_t wire);
std::string num(uint32_t field, uint64_t v);
std::string bytes(uint32_t field, const std::string& b);
std::string packed(const std::vector<uint64_t>& v);
uint64_t zz(int64_t n);
std::string text(const std::string& s);  // a string value
std::string dbl(double d);               // a double value
std::string sint(int64_t v);             // a zigzag integer value
std::string feature(const std::vector<uint64_t>& tags, uint64_t type, const std::vector<uint64_t>& geometry);
std::string layer(const std::string& name, const std::vector<std::string>& features,
                  const std::vector<std::string>& keys, const std::vector<std::string>& values);
// A tile whose "places" layer holds one locality at (x, y) of 4096.
std::string town(const std::string& name, int64_t x, int64_t y);
}  // namespace mvt

}  // namespace fh::test
