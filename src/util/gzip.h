// Whole-buffer gzip (one member) in both directions.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace fh {

// gzip of in at the given zlib level (Z_DEFAULT_COMPRESSION is -1).
std::string gzipBytes(std::string_view in, int level = -1);

// The data of one gzip member. Errors: "unexpected EOF" for data that ends
// early, "gzip: …" for damage, "too large" past limit bytes.
Result<std::string> gunzipBytes(std::string_view in, size_t limit = size_t{1} << 30);

// Every member of a gzip stream (concatenated members one after another),
// inflated in one go with libdeflate into memory that is not cleared first.
struct Inflated {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return std::string_view(data.get(), size); }
};
// Errors for damaged or truncated data and for output past limit bytes;
// callers that must keep what precedes damage read the stream instead.
Result<Inflated> inflateMembers(std::string_view in, size_t limit);

}  // namespace fh
