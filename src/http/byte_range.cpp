/*
 * Turns a Range header and a file size into start and length pairs that lie inside the file. Each
 * piece is checked and cut to the size, then the pieces are sorted and merged. A malformed piece
 * rejects the whole header, while one beyond the file is only skipped. An empty result without an
 * error means the header asks for nothing special.
 */
#include "http/byte_range.h"

#include <algorithm>
#include <charconv>

#include "util/strings.h"

namespace fh::http {

namespace {

// The whole text must be digits: "12x" leaves a rest, a sign is refused, and a number too large
// for 64 bits reports an error instead of wrapping.
bool parseNumber(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

RangeParse parseRanges(std::string_view header, uint64_t size) {
  RangeParse out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) {
    out.error = RangeError::kInvalid;
    return out;
  }
  bool noOverlap = false;
  for (std::string_view part : split(header.substr(kPrefix.size()), ',')) {
    part = trimSpace(part);
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      // Ranges collected from earlier pieces are dropped too.
      out = {{}, RangeError::kInvalid};
      return out;
    }
    std::string_view first = trimSpace(part.substr(0, dash));
    std::string_view last = trimSpace(part.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // "-N": the last N bytes.
      uint64_t n = 0;
      if (!parseNumber(last, n)) {
        out = {{}, RangeError::kInvalid};
        return out;
      }
      if (n == 0 || size == 0) {
        noOverlap = true;  // a suffix of no bytes, or of an empty file
        continue;
      }
      if (n > size) n = size;
      // With a size of 1000, "-200" starts at 800 and has length 200; "-5000" is cut to the whole
      // file.
      r.start = size - n;
      r.length = size - r.start;
    } else {
      uint64_t start = 0;
      if (!parseNumber(first, start)) {
        out = {{}, RangeError::kInvalid};
        return out;
      }
      if (start >= size) {
        noOverlap = true;
        continue;
      }
      r.start = start;
      if (last.empty()) {
        r.length = size - start;
      } else {
        uint64_t end = 0;
        if (!parseNumber(last, end) || start > end) {
          out = {{}, RangeError::kInvalid};
          return out;
        }
        // The end is inclusive: for 1000 bytes, "900-2000" ends at 999 and has length 100.
        if (end >= size) end = size - 1;
        r.length = end - start + 1;
      }
    }
    out.ranges.push_back(r);
  }
  // An error only when no piece was usable; one good range is enough to answer.
  if (noOverlap && out.ranges.empty()) out.error = RangeError::kNoOverlap;
  // Overlapping and touching ranges become one, in file order, so a header
  // cannot ask for the same bytes many times over.
  if (out.ranges.size() > 1) {
    std::sort(out.ranges.begin(), out.ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    std::vector<ByteRange> merged;
    for (const ByteRange& r : out.ranges) {
      // Sorting by start lets each range be compared with the last merged one alone. "0-99" and
      // "100-199" touch, since 100 <= 0 + 100, and become one of length 200.
      if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
        ByteRange& m = merged.back();
        // The larger end wins, so a range lying inside the previous one does not shorten it.
        m.length = std::max(m.start + m.length, r.start + r.length) - m.start;
      } else {
        merged.push_back(r);
      }
    }
    out.ranges = std::move(merged);
  }
  // Too many pieces: the whole file costs less than the multipart reply.
  if (out.ranges.size() > kMaxRanges) out.ranges.clear();
  return out;
}

}  // namespace fh::http
