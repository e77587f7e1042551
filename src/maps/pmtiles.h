// Tile archives in the PMTiles version 3 format: the header, the gzip
// directories of (tile id, offset, length, run) entries, the Hilbert-curve
// tile ids, and looking a tile up through the root and leaf directories.
// One open archive serves every thread: all reads are positional.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/request.h"
#include "util/result.h"

namespace fh::maps {

struct pmEntry {
  uint64_t id = 0;   // the first tile id it covers
  uint64_t off = 0;  // from the tile data section (tiles) or the leaf section (leaves)
  uint32_t ln = 0;
  uint32_t run = 0;  // tiles sharing these bytes; 0 for a leaf directory
};

// Decodes one gzip-compressed directory.
Result<std::vector<pmEntry>> parsePMDir(std::string_view gz);

// The tile id of z/x/y (y counted from the top).
uint64_t pmTileID(uint8_t z, uint32_t x, uint32_t y);

class pmArchive {
 public:
  static Result<std::unique_ptr<pmArchive>> openPM(const std::string& path);
  ~pmArchive();

  // The stored bytes of a tile; nullopt when the archive has none.
  Result<std::optional<std::string>> tile(uint8_t z, uint32_t x, uint32_t y);
  Result<std::vector<pmEntry>> dir(uint64_t offset, uint64_t length);

  uint8_t tileType = 0;
  bool tileGzip = false;
  uint8_t minZ = 0, maxZ = 0;

 private:
  pmArchive() = default;
  Result<std::string> readAt(uint64_t offset, uint64_t length);

  int fd_ = -1;
  uint64_t leafOff_ = 0, dataOff_ = 0;
  std::vector<pmEntry> root_;
  // Decoded leaves by offset; looked up on every tile request, so a hash
  // table under a reader-writer lock.
  std::shared_mutex mu_;  // guards leaves_
  std::unordered_map<uint64_t, std::shared_ptr<const std::vector<pmEntry>>> leaves_;
};

// The open archives of Map/data, by name; opened on first use.
class TileServer {
 public:
  explicit TileServer(std::string folder) : folder_(std::move(folder)) {}
  void handleMapTile(http::ResponseWriter& w, const http::Request& r);
  // Closes every archive, so that new files are picked up.
  void closeAll();

 private:
  const std::string folder_;
  std::mutex mu_;  // guards open_
  std::map<std::string, std::shared_ptr<pmArchive>> open_;
};

}  // namespace fh::maps
