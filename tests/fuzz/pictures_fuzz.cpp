// libFuzzer: any bytes as the head of a JPEG file and as a picture. Reading
// the head (markers, EXIF directories, the stored thumbnail) and decoding
// (JPEG, PNG, GIF) end with a value or an error, never a crash, a hang or
// an allocation past the pixel limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pictures/exif.h"
#include "pictures/picture.h"
#include "pictures/scale.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto readAt = [&](uint64_t p, size_t n, std::string& into) {
    if (p > bytes.size()) return false;
    into = bytes.substr(static_cast<size_t>(p), n);
    return into.size() == n;
  };
  if (auto info = fh::pictures::readJPEGInfo(readAt, bytes.size())) {
    if (info->orientation < 1 || info->orientation > 8) __builtin_trap();
    if (info->thumb.size() > bytes.size()) __builtin_trap();
  }
  fh::pictures::JpegInfo direct;
  fh::pictures::parseExif(bytes, direct);
  fh::pictures::MemorySource in(bytes);
  auto scaler = fh::pictures::AreaScaler::fitting(64);
  if (fh::pictures::decode(in, scaler, 1u << 20)) {
    auto img = scaler.finish();
    if (img.width < 1 || img.width > 64 || img.height < 1 || img.height > 64) __builtin_trap();
  }
  return 0;
}
