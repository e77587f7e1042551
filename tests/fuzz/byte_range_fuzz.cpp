// libFuzzer: any Range header against any file size; the ranges that come
// back are sorted, apart, inside the file, and few.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t fileSize;
  std::memcpy(&fileSize, data, 8);
  fileSize %= uint64_t{1} << 50;
  std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);
  auto p = fh::http::parseRanges(header, fileSize);
  if (p.error != fh::http::RangeError::kNone && !p.ranges.empty()) std::abort();
  if (p.ranges.size() > fh::http::kMaxRanges) std::abort();
  uint64_t end = 0;
  for (size_t i = 0; i < p.ranges.size(); i++) {
    const auto& r = p.ranges[i];
    if (r.length == 0 || r.start >= fileSize || r.length > fileSize - r.start) std::abort();
    if (i > 0 && r.start <= end) std::abort();  // sorted, neither overlapping nor touching
    end = r.start + r.length;
  }
  return 0;
}
