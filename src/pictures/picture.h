// Pictures in memory and the decoders the library shares (photos previews,
// printing, the plant identifier): JPEG through libjpeg-turbo, PNG through
// libpng and GIF (its first frame) through giflib. Decoding hands the
// picture over row by row, so a caller that shrinks it never holds the
// whole picture; a picture's size is read from its header alone, so a
// caller can refuse one that is too big before anything is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace fh::pictures {

// Opaque-or-not 8-bit RGBA, rows top to bottom, no padding.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4
  uint8_t* at(int x, int y) { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
  const uint8_t* at(int x, int y) const { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

// How a decoder's rows are laid out.
enum class RowFormat {
  kYCbCr,  // 3 bytes a pixel, chroma taken from the sample the pixel falls on
  kGray,   // 1 byte a pixel
  kRGB,    // 3 bytes a pixel
  kNRGBA,  // 4 bytes a pixel, colour not multiplied by alpha
};

// Receives a picture row by row. begin() comes once, before the rows.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Status begin(int width, int height, RowFormat format) = 0;
  virtual void row(const uint8_t* pixels) = 0;
};

// Reads the bytes of a picture; files and memory alike.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes at the current position; 0 at the end; -1 on a read error.
  virtual long read(uint8_t* into, size_t n) = 0;
};

// A file read through a buffer of the given size, from its start.
class FileSource : public ByteSource {
 public:
  FileSource(int fd, size_t buffer);
  long read(uint8_t* into, size_t n) override;

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0, have_ = 0;
  uint64_t pos_ = 0;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  long read(uint8_t* into, size_t n) override;

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

enum class Format { kUnknown, kJPEG, kPNG, kGIF };
Format sniff(std::string_view head);

struct Size {
  int width = 0, height = 0;
};
// The picture's size from its header; an error for anything but JPEG, PNG
// and GIF, or a damaged header.
Result<Size> readSize(ByteSource& in);

// Decodes the whole picture (a GIF's first frame) into sink. maxPixels
// bounds width x height before anything large is allocated. With
// atLeast > 0, a JPEG may be decoded at 1/2, 1/4 or 1/8 of its size (its
// own DCT scaling, far cheaper) as long as the long side stays at least
// atLeast pixels.
Status decode(ByteSource& in, RowSink& sink, uint64_t maxPixels, int atLeast = 0);

// Collects the rows into an RGBA image (colour laid on nothing: alpha kept).
class ImageSink : public RowSink {
 public:
  Status begin(int width, int height, RowFormat format) override;
  void row(const uint8_t* pixels) override;
  Image take() { return std::move(image_); }

 private:
  Image image_;
  RowFormat format_ = RowFormat::kRGB;
  int y_ = 0;
};

Result<Image> decodeImage(std::string_view bytes, uint64_t maxPixels);

// One byte a pixel, 0 black to 255 white, rows top to bottom.
struct GrayImage {
  int width = 0, height = 0;
  std::vector<uint8_t> px;
  const uint8_t* row(int y) const { return px.data() + static_cast<size_t>(y) * width; }
};

// A picture as grey levels (colour by its luma, laid on white).
Result<GrayImage> decodeGray(std::string_view bytes, uint64_t maxPixels);

// An 8-bit grey PNG of the image.
Result<std::string> encodePNGGray(const GrayImage& image);

// Baseline JPEG of an image (alpha ignored) at the given quality.
Result<std::string> encodeJPEG(const Image& image, int quality);

// JFIF conversion of one YCbCr pixel to RGB.
void ycbcrToRGB(int y, int cb, int cr, uint8_t* rgb);

}  // namespace fh::pictures
