// libFuzzer: any text as an HTTP date; a date that parses formats back to
// a date that parses to the same time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/dates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = fh::http::parseHTTPDate(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t || *t < 0 || *t > 253402300799) return 0;  // years 1970 to 9999 format back
  auto again = fh::http::parseHTTPDate(fh::http::httpDate(*t));
  if (!again || *again != *t) std::abort();
  return 0;
}
