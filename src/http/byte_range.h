// Byte ranges of a Range header ("bytes=0-99,200-,-50") resolved against a
// file size. Ranges that start past the end, and suffixes of no bytes, are
// dropped; when nothing is left the request cannot be satisfied (416 with
// "bytes */size"). What is left is sorted with overlapping and touching
// ranges merged; more than kMaxRanges pieces are answered with the whole
// file instead.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace fh::http {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

constexpr size_t kMaxRanges = 100;

enum class RangeError { kNone, kInvalid, kNoOverlap };

struct RangeParse {
  std::vector<ByteRange> ranges;  // empty with kNone: serve the whole file
  RangeError error = RangeError::kNone;
};

RangeParse parseRanges(std::string_view header, uint64_t size);

}  // namespace fh::http
