// What the head of a JPEG file tells without decoding it: the EXIF
// orientation, the thumbnail a camera stored inside, and the picture's
// size from its frame header. Reads are positional; the first covers at
// most 128 KiB and later small ones reach further only when needed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace fh::pictures {

struct JpegInfo {
  int orientation = 1;
  std::string thumb;  // the stored JPEG thumbnail, or empty
  int width = 0, height = 0;
};

// Reads n bytes at position p into the string; false when that fails.
using ReadAt = std::function<bool(uint64_t p, size_t n, std::string& into)>;

// errNotJPEG ("not a JPEG") when the file does not begin FF D8.
Result<JpegInfo> readJPEGInfo(const ReadAt& readAt, uint64_t fileSize);

// Fills orientation and thumb from a TIFF structure (the EXIF block after
// its "Exif\0\0" header). Damaged data leaves what was found so far.
void parseExif(std::string_view tiff, JpegInfo& info);

inline constexpr const char* kNotJPEG = "not a JPEG";

}  // namespace fh::pictures
