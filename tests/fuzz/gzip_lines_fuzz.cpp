// libFuzzer: any bytes as a gzip file of lines, raw and as a gzip member
// followed by the raw bytes; reading ends, with lines no longer than asked.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/files.h"
#include "util/gzip.h"
#include "util/gzip_lines.h"

namespace {
const std::string& scratch() {
  static const std::string path = "/dev/shm/fernhold-gzip-lines-" + std::to_string(::getpid());
  return path;
}
void readAll(std::string_view bytes) {
  if (!fh::writeFile(scratch(), bytes).ok()) return;
  auto r = fh::GzipLineReader::open(scratch(), 4096);
  if (!r) return;
  std::string_view line;
  size_t lines = 0;
  while ((*r)->next(line)) {
    if (line.size() > 4096) std::abort();
    if (++lines > 10'000'000) std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  readAll(raw);
  readAll(fh::gzipBytes(raw, 1) + raw);
  return 0;
}
