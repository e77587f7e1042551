// libFuzzer: any request path through percent-decoding and cleaning; a
// cleaned path never climbs above its root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/request.h"
#include "util/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  for (bool plus : {false, true}) {
    auto decoded = fh::http::percentDecode(raw, plus);
    if (!decoded) continue;
    std::string clean = fh::cleanPath("/" + *decoded);
    if (clean.empty() || clean[0] != '/') std::abort();
    if (clean == "/.." || clean.starts_with("/../") || clean.find("/../") != std::string::npos ||
        clean.ends_with("/..") || clean.find("//") != std::string::npos)
      std::abort();
    (void)fh::http::escapePath(clean);
  }
  return 0;
}
