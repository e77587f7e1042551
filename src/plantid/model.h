// The plant identifier's picture model: a vision transformer of the CLIP
// family (ViT-B/16 at 224 x 224, as BioCLIP publishes it) whose weight
// matrices are kept 8-bit, read from its model file, with the photo
// prepared the way such models expect and the network run on the CPU.
//
// The file ("bioclip-*.bin", little-endian): "BIOCLIP1", a 32-bit header
// length, a JSON header (the shape, the normalisation, the logit scale and
// the tensors' places), then the tensors. Weight matrices ("q8") are a
// float32 scale per row followed by the rows of signed bytes; the rest are
// float32 vectors. Every matrix has one row per output value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plantid/kernels.h"
#include "util/result.h"

namespace fh::plantid {

// The fixed shape of the network.
inline constexpr int kSide = 224;        // picture side
inline constexpr int kPatch = 16;        // patch side
inline constexpr int kGrid = kSide / kPatch;          // 14 patches a side
inline constexpr int kTokens = kGrid * kGrid + 1;     // 197: the class token and the patches
inline constexpr int kWidth = 768;
inline constexpr int kHidden = 3072;
inline constexpr int kEmbed = 512;
inline constexpr int kPlane = kSide * kSide;          // 50176 values a colour plane

// A matrix with a float32 scale per row and signed 8-bit weights: element
// (r, c) is at(r, c) * scale[r]. The weights stay in the model file's bytes,
// laid out again at loading in panels of 16 rows: panel p holds, column by
// column, the 16 values of rows 16p to 16p + 15, the order in which the
// matrix products read them. Every matrix the network reads has a multiple
// of 16 rows.
struct Q8Mat {
  int rows = 0, cols = 0;
  std::vector<float> scale;
  const int8_t* w = nullptr;
  int8_t at(int r, int c) const {
    return w[(static_cast<size_t>(r / 16) * static_cast<size_t>(cols) + static_cast<size_t>(c)) * 16 +
             static_cast<size_t>(r % 16)];
  }
};

struct Model {
  int Image = 0, Patch = 0, Width = 0, Layers = 0, Heads = 0, Embed = 0;
  float Mean[3] = {0, 0, 0}, Std[3] = {1, 1, 1};
  double LogitScale = 0;  // "logit_scale": multiplies the cosine similarities as it stands
  std::map<std::string, std::vector<float>> f32;
  std::map<std::string, Q8Mat> q8;
  std::shared_ptr<std::string> file;  // the bytes the weights point into

  const std::vector<float>& vec(const std::string& name) const { return f32.at(name); }
  const Q8Mat& mat(const std::string& name) const { return q8.at(name); }
};

// Reads a model file. Errors: "the picture model file is damaged: run the
// installer again" (not a model file), the JSON reader's message (a broken
// header), "unexpected picture model" (any other shape or tensor than the
// network reads, tensors outside the file, scales or values that are not
// numbers). Nothing is allocated beyond what the file itself holds: the
// model keeps the file's bytes and lays its matrices out again in place.
Result<Model> loadPIDModel(std::string file);

// IEEE 754 half precision to single: subnormals, infinities and NaNs too.
float half(uint16_t h);

// The dot product over n values: four partial sums over groups of eight
// (positions 0 and 4, 1 and 5, 2 and 6, 3 and 7), the rest added to the
// first, then second + first + third + fourth, all in float32.
float dot(const float* a, const float* b, size_t n);

// A decoded picture: RGBA, colour not multiplied by alpha, rows top to bottom.
struct Picture {
  int width = 0, height = 0;
  const uint8_t* rgba = nullptr;
};

// The picture as the network takes it: the shorter side scaled to 224
// (antialiased bicubic), the centre 224 x 224 cut, each value normalised;
// three planes of 224 x 224, red, green, blue.
std::vector<float> prepare(const Model& m, const Picture& p);

// One axis of the antialiased bicubic resize: img holds w x h pixels of
// three channels; the axis (horizontal or not) becomes newSize long.
std::vector<double> resample(const std::vector<double>& img, int w, int h, int newSize, bool horizontal);

// The picture's embedding: 512 values of length 1. The plain float32
// arithmetic, value by value as described above (the reference).
std::vector<float> embedReference(const Model& m, const std::vector<float>& prepared);

// The same network by the vector kernels (the processor's widest unless
// another runnable set is given), every matrix product spread over the
// shared work pool. Sums are taken in another order, so the values differ
// from the reference's in the last places.
std::vector<float> embed(const Model& m, const std::vector<float>& prepared, const Kernels& k = kernels());

}  // namespace fh::plantid
