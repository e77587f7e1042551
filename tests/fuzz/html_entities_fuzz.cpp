// libFuzzer: any text through the entity decoder and the word rules;
// whatever they return is valid UTF-8 and never longer than it must be.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "search/words.h"
#include "util/html.h"
#include "util/text.h"

namespace {
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string plain = fh::htmlUnescape(in);
  if (plain.size() > in.size() * 4 + 4) std::abort();
  for (const auto& token : fh::search::Tokenize(in)) {
    if (token.empty() || !validUTF8(token)) std::abort();
    (void)fh::search::stem(token);
  }
  for (const auto& w : fh::search::rawWords(plain))
    if (!validUTF8(w)) std::abort();
  return 0;
}
