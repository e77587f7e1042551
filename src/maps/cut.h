// Cutting an area out of a world map that lies on a web server: reading
// its PMTiles header and directories a few byte ranges at a time (through
// curl), and writing a small PMTiles archive of just the wanted tiles,
// resumably. Also the pieces shared with the photo download: directory
// writing, the header and the text form of the asked-for parts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "maps/pmtiles.h"
#include "util/cancel.h"
#include "util/result.h"

namespace fh::maps {

inline constexpr const char* kNoCurl = "the curl program isn't on this computer";

// The unit of the waits between attempts (a second; tests shorten it).
void setRetryWaitUnit(std::chrono::milliseconds unit);
std::chrono::milliseconds retryWaitUnit();

// Exactly length bytes from start (five attempts with growing waits).
Result<std::string> curlRange(const Cancel& cancel, const std::string& url, uint64_t start, uint64_t length);
// The first bytes of url: at most n, at least one (four attempts).
Result<std::string> curlStart(const Cancel& cancel, const std::string& url, uint64_t n);
// A header-only request that fails on an HTTP error; timeout in seconds.
bool curlHead(const Cancel& cancel, const std::string& url, int timeout = 40);

using Box = std::array<double, 4>;  // west, south, east, north in degrees

struct cutPart {
  Box box{};
  uint8_t maxZ = 0;
};

struct pmWhere {
  uint64_t off = 0;  // within the world map's tile data
  uint32_t ln = 0;
};

struct farPM {
  std::string url;
  std::string hdr;  // the first 127 bytes
  uint64_t leafOff = 0, dataOff = 0, metaOff = 0, metaLen = 0;
  uint8_t minZ = 0, maxZ = 0, ttype = 0, tgzipCo = 0;
  std::vector<pmEntry> root;

  // Where every tile of the box lies, from minZ to min(maxZ, this map's maxZ).
  Result<std::map<uint64_t, pmWhere>> entriesIn(const Cancel& cancel, uint8_t maxZ, double west, double south,
                                                double east, double north) const;
};

Result<farPM> openFarPM(const Cancel& cancel, const std::string& url);

struct TileRange {
  uint32_t x0, y0, x1, y1;  // inclusive
};
TileRange tilesIn(uint8_t z, double west, double south, double east, double north);

// One directory, encoded and gzip-compressed at level 9.
std::string buildPMDir(const std::vector<pmEntry>& entries);

// The root and leaf directories for entries: the root alone when it fits
// the first 16 KiB with the header; otherwise leaves of 4,096 entries,
// doubled until the root fits. (Tests pass a smaller first read.)
struct Dirs {
  std::string root, leaves;
};
Dirs layoutDirs(const std::vector<pmEntry>& entries, size_t firstRead = 16384);

// The 127-byte header of an archive we write.
struct pmHead {
  uint64_t rootLen = 0, metaOff = 0, metaLen = 0, leafOff = 0, leafLen = 0, dataOff = 0, dataLen = 0;
  uint64_t addressed = 0, entries = 0, contents = 0;
  uint8_t clustered = 1, tileCompression = 1, tileType = 0, minZ = 0, maxZ = 0, centerZ = 0;
  Box box{};
};
std::string headerBytes(const pmHead& h);

// A header whose offsets and lengths lay the archive out as header, root,
// metadata, leaves, tile data; the other fields are left to the caller.
pmHead headLaidOut(uint64_t rootLen, uint64_t metaLen, uint64_t leafLen, uint64_t dataLen);

// The zoom of a tile id.
uint8_t pmZoom(uint64_t id);

// A number in the shortest form that reads back to it, in exponent form
// ("5e-05", "1.5e+07") below 1e-4 and from 1e6 on.
std::string shortFloat(double v);
std::string boxText(const Box& b);                    // "[w s e n]"
std::string partsText(const std::vector<cutPart>& parts);  // "[{[w s e n] z} …]"

// Writes the tiles of parts from the world map at url into out (through
// out + ".part" and the note out + ".part.txt", so that an interrupted cut
// goes on where it stopped). progress gets (tile bytes present, all).
Status cutPM(const Cancel& cancel, const std::string& url, const std::vector<cutPart>& parts, const std::string& out,
             const std::function<void(uint64_t, uint64_t)>& progress = {});

}  // namespace fh::maps
