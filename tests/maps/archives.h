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

std::string hex(const std::string& bytes);

}  // namespace fh::test
