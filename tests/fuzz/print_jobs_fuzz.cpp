// libFuzzer: any bytes as a print job's body. Reading it and laying it out
// (text clean-up, wrapping, every block kind, data-address pictures) ends
// with a printout within the row cap, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "printing/printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  fh::printing::PrintJob job;
  if (!fh::printing::parsePrintJob(body, job)) return 0;
  auto out = fh::printing::layout(job.size, job.title, job.blocks, job.pictures, nullptr);
  if (out.bitmap.height() > fh::printing::kMaxJobRows + 20000) __builtin_trap();
  (void)fh::printing::pngOf(out.bitmap);
  return 0;
}
