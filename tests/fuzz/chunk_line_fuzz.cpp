// libFuzzer: the quick passage-line reader never disagrees with the general
// JSON reader. Any bytes as a line, and as the text of a line of the usual
// shape; whenever the quick reader answers, the general one gives the same
// passage.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "search/chunk_line.h"

namespace {
void agree(const std::string& line) {
  fh::search::Chunk quick, general;
  if (!fh::search::quickChunk(line, quick)) return;
  static boost::json::parser parser;
  if (!fh::search::parseChunk(parser, line, general)) std::abort();
  if (quick.D != general.D || quick.P != general.P || quick.T != general.T || quick.A != general.A) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  agree(raw);
  agree("{\"d\":3,\"p\":1,\"t\":\"" + raw + "\",\"a\":\"x\"}");
  agree("{\"t\":\"a\"," + raw + "}");
  return 0;
}
