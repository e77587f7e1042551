// Shrinking pictures by area averaging, in one pass over the source rows
// with one row of sums, and turning them upright by their EXIF orientation.
// See-through pixels are laid on white.
#pragma once

#include <cstdint>
#include <vector>

#include "pictures/picture.h"

namespace fh::pictures {

// The size a picture of w x h takes to fit a square of side l without
// being enlarged (halves rounded away from zero, at least 1).
Size fitInside(int w, int h, int l);

// A row sink that averages the source into an opaque RGBA image of at most
// the wanted size (never larger than the source).
class AreaScaler : public RowSink {
 public:
  AreaScaler(int wantWidth, int wantHeight) : wantW_(wantWidth), wantH_(wantHeight) {}
  // Without a wanted size: the size that fits a square of side fit.
  static AreaScaler fitting(int fit) {
    AreaScaler s(0, 0);
    s.fit_ = fit;
    return s;
  }
  Status begin(int width, int height, RowFormat format) override;
  void row(const uint8_t* pixels) override;
  // The result, once every row has come.
  Image finish();

 private:
  void writeRow();

  int wantW_, wantH_, fit_ = 0;
  int srcW_ = 0, srcH_ = 0, y_ = 0, outRow_ = -1, rowsCounted_ = 0;
  RowFormat format_ = RowFormat::kRGB;
  std::vector<int> colOf_;    // source column -> output column
  std::vector<int> colCount_;  // source columns per output column
  std::vector<uint64_t> sums_;  // three per output column
  Image out_;
};

// scaleTo of an image already in memory.
Image scaleTo(const Image& src, int width, int height);
// shrink: fit inside a square of side l, never enlarging.
Image shrink(const Image& src, int l);
// The EXIF orientations 2 to 8; others leave the image as it is.
Image orientImage(Image src, int orientation);

}  // namespace fh::pictures
