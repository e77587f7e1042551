// libFuzzer: any bytes as a (gzip) directory of a tile archive, raw and
// wrapped in gzip; decoding ends with entries or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "maps/pmtiles.h"
#include "util/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  (void)fh::maps::parsePMDir(raw);
  const std::string gz = fh::gzipBytes(raw, 1);
  (void)fh::maps::parsePMDir(gz);
  return 0;
}
