/*
 * Passes the text to gzipBytes and returns its result unchanged.
 */
#include "support/gzip.h"

#include "util/gzip.h"

namespace fh::test {

std::string gzip(const std::string& text) { return gzipBytes(text); }

}  // namespace fh::test
