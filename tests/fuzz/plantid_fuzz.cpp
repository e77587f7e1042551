// libFuzzer: the plant identifier's readers of drive files: any bytes as a
// picture model file, and as a species embedding file with a species list
// (the input split at its first zero byte). Each is refused with a sentence
// or read; nothing crashes or allocates beyond the bytes given.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "plantid/kit.h"
#include "plantid/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  (void)fh::plantid::loadPIDModel("BIOCLIP1" + raw);
  (void)fh::plantid::loadPIDModel(raw);
  const size_t zero = raw.find('\0');
  fh::plantid::Kit kit;
  (void)kit.loadSpecies("SPEMB1" + raw.substr(0, zero), zero == std::string::npos ? "" : raw.substr(zero + 1));
  return 0;
}
