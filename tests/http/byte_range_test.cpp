/*
 * Feeds Range header text and a content size to parseRanges, then compares the error and the
 * resolved pieces. A ByteRange is written here as start and length, so bytes=0-9 becomes {0, 10}.
 * A fixed table covers single headers and how pieces combine, and a second test covers very long
 * lists.
 */
#include "http/byte_range.h"

#include <gtest/gtest.h>

#include <string>

namespace fh::http {
namespace {

TEST(ByteRangeTest, ResolvesAgainstTheSize) {
  using R = std::vector<ByteRange>;
  // A piece that can't be met is dropped while another still overlaps, so "100-, 0-1" gives {0,
  // 2}; kNoOverlap is for when none does. Touching or overlapping pieces are sorted and joined:
  // 10-19, 0-4, 5-9 becomes {0, 20}.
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
      {"bytes=-0", 100, {}, RangeError::kNoOverlap},
      {"bytes=-5", 0, {}, RangeError::kNoOverlap},
      {"bytes=-0, 3-4", 100, {{3, 2}}, RangeError::kNone},
      {"bytes=0-0,0-0,0-0", 100, {{0, 1}}, RangeError::kNone},
      {"bytes=10-19, 0-4, 5-9, 30-", 100, {{0, 20}, {30, 70}}, RangeError::kNone},
      {"bytes=-10, 80-95", 100, {{80, 20}}, RangeError::kNone},
  };
  for (const auto& c : cases) {
    RangeParse p = parseRanges(c.header, c.size);
    EXPECT_EQ(p.error, c.error) << c.header;
    EXPECT_EQ(p.ranges, c.want) << c.header;
  }
}

TEST(ByteRangeTest, ManyPiecesAreCapped) {
  std::string same = "bytes=0-0";
  // Repeats of the same byte join into one piece, so the cap applies to what is left after
  // joining.
  for (int i = 0; i < 16000; i++) same += ",0-0";
  EXPECT_EQ(parseRanges(same, 4546).ranges, (std::vector<ByteRange>{{0, 1}}));

  std::string apart = "bytes=0-0";
  // Even offsets leave a one-byte gap, so nothing can be joined, and with the leading 0-0 this
  // makes kMaxRanges + 1 pieces, one over the cap.
  for (int i = 1; i <= static_cast<int>(kMaxRanges); i++) apart += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  RangeParse p = parseRanges(apart, 4546);
  EXPECT_EQ(p.error, RangeError::kNone);
  EXPECT_TRUE(p.ranges.empty()) << "more than kMaxRanges pieces are served whole";
}

}  // namespace
}  // namespace fh::http
