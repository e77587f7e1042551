#include "http/byte_range.h"

#include <gtest/gtest.h>

namespace fh::http {
namespace {

TEST(ByteRangeTest, ResolvesAgainstTheSize) {
  using R = std::vector<ByteRange>;
  static const struct {
    const char* header;
    uint64_t size;
    R want;
    RangeError error;
  } cases[] = {
      {"", 100, {}, RangeError::kNone},
      {"bytes=0-9", 100, {{0, 10}}, RangeError::kNone},
      {"bytes=90-", 100, {{90, 10}}, RangeError::kNone},
      {"bytes=-5", 100, {{95, 5}}, RangeError::kNone},
      {"bytes=-500", 100, {{0, 100}}, RangeError::kNone},
      {"bytes=50-5000", 100, {{50, 50}}, RangeError::kNone},
      {"bytes=0-0, 2-3 ,", 100, {{0, 1}, {2, 2}}, RangeError::kNone},
      {"bytes=100-", 100, {}, RangeError::kNoOverlap},
      {"bytes=100-, 0-1", 100, {{0, 2}}, RangeError::kNone},
      {"bytes=5-1", 100, {}, RangeError::kInvalid},
      {"bytes=a-b", 100, {}, RangeError::kInvalid},
      {"bytes=--5", 100, {}, RangeError::kInvalid},
      {"bytes=3", 100, {}, RangeError::kInvalid},
      {"items=0-1", 100, {}, RangeError::kInvalid},
      {"bytes=0-", 0, {}, RangeError::kNoOverlap},
  };
  for (const auto& c : cases) {
    RangeParse p = parseRanges(c.header, c.size);
    EXPECT_EQ(p.error, c.error) << c.header;
    EXPECT_EQ(p.ranges, c.want) << c.header;
  }
}

}  // namespace
}  // namespace fh::http
