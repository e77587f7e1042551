// libFuzzer: cutting a passage's words the quick way (cutWords, then stop
// words and stems as the loader applies them) always gives the tokens the
// general word rules (Tokenize) give, for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "search/words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string copy;
  std::vector<fh::search::WordAt> words;
  fh::search::cutWords(text, copy, words);
  std::vector<std::string> tokens;
  for (const auto& w : words) {
    const std::string_view word = w.of(text, copy);
    if (word.size() != w.len) std::abort();
    if (!fh::search::isStopWord(word)) tokens.push_back(fh::search::stem(word));
  }
  if (tokens != fh::search::Tokenize(text)) std::abort();
  return 0;
}
