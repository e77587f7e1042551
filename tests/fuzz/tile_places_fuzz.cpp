// libFuzzer: any bytes as a vector tile; reading its places ends with a
// list (maybe empty), never a crash, a hang or a read past the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "maps/places.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view tile(reinterpret_cast<const char*>(data), size);
  for (const auto& p : fh::maps::tilePlaces(tile))
    if (p.name.empty() || !(p.x >= 0 && p.x < 1) || !(p.y >= 0 && p.y < 1)) __builtin_trap();
  (void)fh::maps::pbPacked(tile);
  return 0;
}
