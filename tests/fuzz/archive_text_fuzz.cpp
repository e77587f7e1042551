// libFuzzer: any text as the archive server's search feed and as an
// article page; the items and the passage cut from it are well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "archives/archives.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& item : fh::archives::parseFeed(in))
    if (item.Title.size() > in.size() * 4 + 16) std::abort();
  std::string passage = fh::archives::passageFromPage(in, {"water", "boil"});
  if (passage.size() > in.size() * 4 + 16) std::abort();
  (void)fh::archives::stripTags(in);
  (void)fh::archives::cleanText(in);
  return 0;
}
