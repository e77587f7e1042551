// libFuzzer: any bytes as a (gzip) directory of a tile archive, raw and
// wrapped in gzip; decoding ends with entries or an error, never a crash.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "maps/pmtiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  (void)fh::maps::parsePMDir(raw);
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string gz(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  deflate(&z, Z_FINISH);
  gz.resize(z.total_out);
  deflateEnd(&z);
  (void)fh::maps::parsePMDir(gz);
  return 0;
}
