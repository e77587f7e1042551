/*
 * Shrinks pictures in one pass over their rows and turns them upright. begin() fixes the output
 * size and the output column each source column falls into, row() adds a source row to a single
 * row of sums and has writeRow() average them when the next output row starts, and finish() writes
 * the last row and gives the picture away. The calls must come in that order, with the rows from
 * top to bottom.
 */
#include "pictures/scale.h"

#include <algorithm>
#include <cmath>

namespace fh::pictures {

Size fitInside(int w, int h, int l) {
  if (w <= l && h <= l) return {w, h};
  // The short side keeps the proportion: 400 x 300 into 100 gives 100 x 75. A 3000 x 2 strip would
  // round to a height of 0, hence the floor of 1.
  auto scaled = [&](int a, int b) { return std::max(1, static_cast<int>(std::llround(static_cast<double>(a) * l / b))); };
  if (w < h) return {scaled(w, h), l};
  return {l, scaled(h, w)};
}

Status AreaScaler::begin(int width, int height, RowFormat format) {
  srcW_ = width;
  srcH_ = height;
  format_ = format;
  if (fit_ > 0) {
    Size s = fitInside(width, height, fit_);
    wantW_ = s.width;
    wantH_ = s.height;
  }
  out_.width = std::max(1, std::min(wantW_, width));
  out_.height = std::max(1, std::min(wantH_, height));
  out_.rgba.assign(static_cast<size_t>(out_.width) * out_.height * 4, 0);
  for (size_t i = 3; i < out_.rgba.size(); i += 4) out_.rgba[i] = 255;
  colOf_.assign(static_cast<size_t>(std::max(width, 0)), 0);
  colCount_.assign(static_cast<size_t>(out_.width), 0);
  for (int x = 0; x < width; x++) {
    // A source column falls wholly into one output column: 5 columns into 2 go to 0, 0, 0, 1, 1,
    // with counts 3 and 2.
    colOf_[x] = static_cast<int>(static_cast<int64_t>(out_.width) * x / width);
    colCount_[colOf_[x]]++;
  }
  // A source without columns leaves a count of 0, which writeRow() would divide by.
  for (auto& c : colCount_) c = std::max(c, 1);
  sums_.assign(static_cast<size_t>(out_.width) * 3, 0);
  y_ = 0;
  outRow_ = -1;
  rowsCounted_ = 0;
  return {};
}

void AreaScaler::row(const uint8_t* p) {
  if (y_ >= srcH_ || srcW_ <= 0) return;
  const int target = static_cast<int>(static_cast<int64_t>(out_.height) * y_ / srcH_);
  y_++;
  // The sums of the finished output row must be written and cleared before this source row is
  // added.
  if (target != outRow_) {
    if (outRow_ >= 0) writeRow();
    outRow_ = target;
    rowsCounted_ = 0;
  }
  uint64_t* s = sums_.data();
  const int* col = colOf_.data();
  switch (format_) {
    case RowFormat::kYCbCr:
    case RowFormat::kRGB:
      for (int x = 0; x < srcW_; x++, p += 3) {
        uint64_t* a = s + col[x] * 3;
        a[0] += p[0];
        a[1] += p[1];
        a[2] += p[2];
      }
      break;
    case RowFormat::kGray:
      for (int x = 0; x < srcW_; x++, p++) {
        uint64_t* a = s + col[x] * 3;
        a[0] += p[0];
        a[1] += p[0];
        a[2] += p[0];
      }
      break;
    case RowFormat::kNRGBA:
      for (int x = 0; x < srcW_; x++, p += 4) {
        uint64_t* a = s + col[x] * 3;
        const unsigned al = p[3];
        // Laid on white before averaging, so the colour hidden in a see-through pixel doesn't
        // bleed into its neighbours: black at alpha 128 adds 127.
        a[0] += (al * p[0] + 255 * (255 - al)) / 255;
        a[1] += (al * p[1] + 255 * (255 - al)) / 255;
        a[2] += (al * p[2] + 255 * (255 - al)) / 255;
      }
      break;
  }
  rowsCounted_++;
}

void AreaScaler::writeRow() {
  if (outRow_ < 0 || outRow_ >= out_.height) return;
  uint8_t* out = out_.at(0, outRow_);
  for (int c = 0; c < out_.width; c++, out += 4) {
    const uint64_t n = static_cast<uint64_t>(colCount_[c]) * std::max(rowsCounted_, 1);
    uint64_t* a = sums_.data() + c * 3;
    int v[3];
    for (int k = 0; k < 3; k++) {
      // Adding n / 2 rounds to the nearest: a sum of 10 over 4 pixels gives 3.
      v[k] = static_cast<int>(std::min<uint64_t>((a[k] + n / 2) / n, 255));
      a[k] = 0;
    }
    // YCbCr is averaged as it is and converted once for each output pixel, not for each source
    // pixel.
    if (format_ == RowFormat::kYCbCr) {
      ycbcrToRGB(v[0], v[1], v[2], out);
    } else {
      out[0] = static_cast<uint8_t>(v[0]);
      out[1] = static_cast<uint8_t>(v[1]);
      out[2] = static_cast<uint8_t>(v[2]);
    }
    out[3] = 255;
  }
}

Image AreaScaler::finish() {
  if (outRow_ >= 0) writeRow();
  outRow_ = -1;
  return std::move(out_);
}

Image scaleTo(const Image& src, int width, int height) {
  AreaScaler s(width, height);
  (void)s.begin(src.width, src.height, RowFormat::kNRGBA);
  for (int y = 0; y < src.height; y++) s.row(src.at(0, y));
  return s.finish();
}

Image shrink(const Image& src, int l) {
  Size s = fitInside(src.width, src.height, l);
  return scaleTo(src, s.width, s.height);
}

Image orientImage(Image src, int o) {
  if (o < 2 || o > 8) return src;
  const int W = src.width, H = src.height;
  const bool swap = o >= 5;
  Image out;
  out.width = swap ? H : W;
  out.height = swap ? W : H;
  out.rgba.resize(src.rgba.size());
  for (int y = 0; y < out.height; y++)
    for (int x = 0; x < out.width; x++) {
      int sx = x, sy = y;
      // Finds the source pixel for each output pixel. With orientation 6 and a 4 x 3 source,
      // output (0, 0) comes from (0, 2), the bottom left corner: a quarter turn clockwise.
      switch (o) {
        case 2: sx = W - 1 - x; sy = y; break;
        case 3: sx = W - 1 - x; sy = H - 1 - y; break;
        case 4: sx = x; sy = H - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = H - 1 - x; break;
        case 7: sx = W - 1 - y; sy = H - 1 - x; break;
        case 8: sx = W - 1 - y; sy = x; break;
      }
      std::copy_n(src.at(sx, sy), 4, out.at(x, y));
    }
  return out;
}

}  // namespace fh::pictures
