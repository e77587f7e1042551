// Whole-buffer gzip (one member) in both directions.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace fh {

// gzip of in at the given zlib level (Z_DEFAULT_COMPRESSION is -1).
std::string gzipBytes(std::string_view in, int level = -1);

// The data of one gzip member. Errors: "unexpected EOF" for data that ends
// early, "gzip: …" for damage, "too large" past limit bytes.
Result<std::string> gunzipBytes(std::string_view in, size_t limit = size_t{1} << 30);

}  // namespace fh
