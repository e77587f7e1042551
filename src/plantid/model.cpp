/*
 * Turns a picture into a vector of unit length with a vision transformer read from a model file.
 * loadPIDModel() checks the file and rearranges its 8-bit matrices in place, prepare() scales,
 * crops and normalises the picture into colour planes, and embed() cuts these into patches and
 * runs them through the layers with the vector kernels. embedReference() takes the same steps with
 * plain loops and needs the same prepared input. Both look tensors up by name without checking
 * them, relying on the loader having verified names and shapes.
 */
#include "plantid/model.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "util/strings.h"
#include "util/work_pool.h"

namespace fh::plantid {

namespace {

// This one is for a file whose tag or header length is wrong; the next is for a readable header
// whose settings or tensors don't suit the network.
const char* kDamaged = "the picture model file is damaged: run the installer again";
const char* kUnexpected = "unexpected picture model";

// The header's value for key, matched without regard to letter case.
const boost::json::value* field(const boost::json::object& o, std::string_view key) {
  // When two keys differ only in case, the first in the object wins.
  for (const auto& kv : o)
    if (iequals(kv.key(), key)) return &kv.value();
  return nullptr;
}

// Reads an integer field (absent: 0); false when it is not an integer.
bool intField(const boost::json::object& o, std::string_view key, int64_t lo, int64_t hi, int64_t& out) {
  out = 0;
  const boost::json::value* v = field(o, key);
  // A null counts as absent and passes as 0 without the range check below.
  if (!v || v->is_null()) return true;
  // The parser keeps a whole number as unsigned only when told to or when it is too big for int64,
  // so both kinds are taken. A number written as 12.0 is a double and is refused.
  if (v->is_int64()) out = v->as_int64();
  else if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(hi)) out = static_cast<int64_t>(v->as_uint64());
  else return false;
  return out >= lo && out <= hi;
}

bool numberField(const boost::json::object& o, std::string_view key, double& out) {
  const boost::json::value* v = field(o, key);
  // Unlike intField(), an absent value leaves out untouched, so the caller's default stands.
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return false;
  out = v->to_number<double>();
  return true;
}

// One NaN or infinity in the weights would spread through the sums to the whole result, so the
// loader refuses them.
bool allFinite(const float* v, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// The tensors the network reads, with their shapes (cols 0: a vector).
struct Want {
  // For a vector, rows is its number of values.
  std::string name;
  int rows, cols;
};
// Eight tensors are needed once and twelve more for each layer, so a model of 2 layers needs 32.
// The names must match the file's letter for letter. in_proj_weight has three times the width in
// rows because queries, keys and values are stacked in it.
std::vector<Want> wanted(int layers) {
  std::vector<Want> w = {{"conv1.weight", kWidth, kWidth},
                         {"class_embedding", kWidth, 0},
                         {"positional_embedding", kTokens * kWidth, 0},
                         {"ln_pre.weight", kWidth, 0},
                         {"ln_pre.bias", kWidth, 0},
                         {"ln_post.weight", kWidth, 0},
                         {"ln_post.bias", kWidth, 0},
                         {"proj", kEmbed, kWidth}};
  for (int b = 0; b < layers; b++) {
    const std::string p = "transformer.resblocks." + std::to_string(b) + ".";
    for (const Want& x : std::initializer_list<Want>{{"ln_1.weight", kWidth, 0},
                                                     {"ln_1.bias", kWidth, 0},
                                                     {"attn.in_proj_weight", 3 * kWidth, kWidth},
                                                     {"attn.in_proj_bias", 3 * kWidth, 0},
                                                     {"attn.out_proj.weight", kWidth, kWidth},
                                                     {"attn.out_proj.bias", kWidth, 0},
                                                     {"ln_2.weight", kWidth, 0},
                                                     {"ln_2.bias", kWidth, 0},
                                                     {"mlp.c_fc.weight", kHidden, kWidth},
                                                     {"mlp.c_fc.bias", kHidden, 0},
                                                     {"mlp.c_proj.weight", kWidth, kHidden},
                                                     {"mlp.c_proj.bias", kWidth, 0}})
      w.push_back({p + x.name, x.rows, x.cols});
  }
  return w;
}

}  // namespace

Result<Model> loadPIDModel(std::string bytesIn) {
  // The matrices point into these bytes instead of copying them, so the model has to hold on to
  // the file for as long as it lives.
  auto file = std::make_shared<std::string>(std::move(bytesIn));
  const std::string_view bytes = *file;
  // The file is an 8-byte tag, the header's length in 4 bytes, the JSON header and then the
  // tensors' data, from whose start their offsets count.
  if (bytes.size() < 12 || bytes.substr(0, 8) != "BIOCLIP1") return fail(kDamaged);
  uint32_t headerLen;
  std::memcpy(&headerLen, bytes.data() + 8, 4);
  // Compared by subtraction, which can't wrap as the size is at least 12 here.
  if (headerLen > bytes.size() - 12) return fail(kDamaged);
  const std::string_view data = bytes.substr(12 + headerLen);

  boost::system::error_code ec;
  boost::json::value header = boost::json::parse(bytes.substr(12, headerLen), ec);
  if (ec) return fail(ec.message());
  if (!header.is_object()) return fail("json: the header is not an object");
  const boost::json::object& h = header.as_object();

  Model m;
  m.file = file;
  struct {
    const char* key;
    int* into;
  } ints[] = {{"Image", &m.Image}, {"Patch", &m.Patch}, {"Width", &m.Width},
              {"Layers", &m.Layers}, {"Heads", &m.Heads}, {"Embed", &m.Embed}};
  for (auto& f : ints) {
    int64_t v;
    // The range is that of int, so the cast below loses nothing.
    if (!intField(h, f.key, INT32_MIN, INT32_MAX, v)) return fail(std::string("json: ") + f.key + " is not a whole number");
    *f.into = static_cast<int>(v);
  }
  for (auto [key, into] : {std::pair{"Mean", m.Mean}, {"Std", m.Std}}) {
    const boost::json::value* v = field(h, key);
    // Without a list the model's own values stay.
    if (!v || v->is_null()) continue;
    if (!v->is_array()) return fail(std::string("json: ") + key + " is not a list of numbers");
    const auto& a = v->as_array();
    for (size_t i = 0; i < 3; i++) {
      // A short list is filled up with zeros. For Std that leads to a refusal further down, since
      // prepare() divides by it.
      if (i >= a.size()) {
        into[i] = 0;
        continue;
      }
      if (!a[i].is_number()) return fail(std::string("json: ") + key + " is not a list of numbers");
      into[i] = static_cast<float>(a[i].to_number<double>());
    }
  }
  if (!numberField(h, "logit_scale", m.LogitScale)) return fail("json: logit_scale is not a number");

  const boost::json::value* tensors = field(h, "Tensors");
  if (tensors && !tensors->is_null() && !tensors->is_array()) return fail("json: Tensors is not a list");
  if (tensors && tensors->is_array()) {
    for (const boost::json::value& tv : tensors->as_array()) {
      if (!tv.is_object()) return fail("json: a tensor is not an object");
      const boost::json::object& t = tv.as_object();
      const boost::json::value* name = field(t, "Name");
      const boost::json::value* dtype = field(t, "Dtype");
      const boost::json::value* shape = field(t, "Shape");
      if ((name && !name->is_string() && !name->is_null()) || (dtype && !dtype->is_string() && !dtype->is_null()) ||
          (shape && !shape->is_array() && !shape->is_null()))
        return fail("json: a tensor's Name, Dtype or Shape has the wrong type");
      int64_t offset, size;
      if (!intField(t, "Offset", INT64_MIN, INT64_MAX, offset) || !intField(t, "Size", INT64_MIN, INT64_MAX, size))
        return fail("json: a tensor's Offset or Size is not a whole number");
      std::vector<int64_t> dims;
      if (shape && shape->is_array()) {
        for (const boost::json::value& d : shape->as_array()) {
          if (!d.is_int64() && !d.is_uint64()) return fail("json: a tensor's Shape is not a list of whole numbers");
          // Values too big for int64 are capped, which still leaves them far above the limit that
          // q8 matrices are held to.
          dims.push_back(d.is_int64() ? d.as_int64() : static_cast<int64_t>(std::min<uint64_t>(d.as_uint64(), INT64_MAX)));
        }
      }
      // The tensor's bytes must lie inside the data area.
      if (offset < 0 || size < 0 || static_cast<uint64_t>(offset) > data.size() ||
          static_cast<uint64_t>(size) > data.size() - static_cast<uint64_t>(offset))
        return fail(kUnexpected);
      const std::string_view raw = data.substr(static_cast<size_t>(offset), static_cast<size_t>(size));
      const std::string key = name && name->is_string() ? std::string(name->as_string()) : std::string();
      if (dtype && dtype->is_string() && dtype->as_string() == "q8") {
        // With both sides at most 2^20, the size computed below stays near 2^40 and can't wrap,
        // and both fit an int.
        if (dims.size() < 2 || dims[0] <= 0 || dims[1] <= 0 || dims[0] > (1 << 20) || dims[1] > (1 << 20))
          return fail(kUnexpected);
        const uint64_t rows = static_cast<uint64_t>(dims[0]), cols = static_cast<uint64_t>(dims[1]);
        // One float32 scale for each row comes first, then the weights, a byte each. A 512 x 768
        // matrix takes 2048 + 393216 = 395264 bytes.
        if (raw.size() != rows * 4 + rows * cols) return fail(kUnexpected);
        Q8Mat q;
        q.rows = static_cast<int>(rows);
        q.cols = static_cast<int>(cols);
        q.scale.resize(rows);
        // The scales are copied because the data may not be aligned for floats; bytes have no
        // alignment, so the weights can stay where they are.
        std::memcpy(q.scale.data(), raw.data(), rows * 4);
        if (!allFinite(q.scale.data(), rows)) return fail(kUnexpected);
        q.w = reinterpret_cast<const int8_t*>(raw.data() + rows * 4);
        // A name listed twice keeps its last tensor. Erasing it from the other map makes sure that
        // it is never found as both kinds.
        m.f32.erase(key);
        m.q8[key] = std::move(q);
      } else {
        // Whatever isn't marked q8 is read as float32. Its Shape is not looked at; the number of
        // values is compared with the wanted list below.
        std::vector<float> v(raw.size() / 4);
        std::memcpy(v.data(), raw.data(), v.size() * 4);
        if (!allFinite(v.data(), v.size())) return fail(kUnexpected);
        m.q8.erase(key);
        m.f32[key] = std::move(v);
      }
    }
  }

  if (m.Width != kWidth || !m.q8.count("conv1.weight") || !m.q8.count("proj")) return fail(kUnexpected);
  // The fixed shape, and every tensor the network reads at its size.
  if (m.Patch != kPatch || m.Heads <= 0 || kWidth % m.Heads != 0 || m.Layers < 0 || m.Layers > 64)
    return fail(kUnexpected);
  for (int c = 0; c < 3; c++)
    if (!std::isfinite(m.Mean[c]) || !std::isfinite(m.Std[c]) || m.Std[c] == 0) return fail(kUnexpected);
  if (!std::isfinite(m.LogitScale)) return fail(kUnexpected);
  std::map<std::string, Q8Mat> q8;
  std::map<std::string, std::vector<float>> f32;
  for (const Want& w : wanted(m.Layers)) {
    if (w.cols) {
      auto it = m.q8.find(w.name);
      if (it == m.q8.end() || it->second.rows != w.rows || it->second.cols != w.cols) return fail(kUnexpected);
      // Moves the map's node across, so no weights are copied.
      q8.insert(m.q8.extract(it));
    } else {
      auto it = m.f32.find(w.name);
      if (it == m.f32.end() || it->second.size() != static_cast<size_t>(w.rows)) return fail(kUnexpected);
      f32.insert(m.f32.extract(it));
    }
  }
  // Only what the network reads is kept, and its matrices are laid out in
  // panels of 16 rows, in place (two tensors that share bytes in a broken
  // file just get shuffled values).
  m.q8 = std::move(q8);
  m.f32 = std::move(f32);
  std::vector<int8_t> rows;
  for (auto& [name, q] : m.q8) {
    auto* w = const_cast<int8_t*>(q.w);  // the model's own copy of the file
    const size_t cols = static_cast<size_t>(q.cols);
    // The shuffle needs the old order as its source, since it overwrites the bytes it reads from.
    // It may run only once on a file's bytes: a second pass would scramble them.
    rows.assign(w, w + static_cast<size_t>(q.rows) * cols);
    // Sixteen rows are interleaved, so a column's 16 weights lie side by side. With 768 columns,
    // row 17, column 2 is in panel 1 at j = 1 and moves from 17 * 768 + 2 = 13058 to (768 + 2) *
    // 16 + 1 = 12321. Rows after the last whole panel keep their plain order.
    for (size_t p = 0; p < static_cast<size_t>(q.rows) / 16; p++)
      for (size_t c = 0; c < cols; c++)
        for (size_t j = 0; j < 16; j++) w[(p * cols + c) * 16 + j] = rows[(p * 16 + j) * cols + c];
  }
  return m;
}

// Widens a half float to float32 by moving its bit fields, which is exact for every value.
float half(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000 | (mant << 13);  // infinity, or NaN with its payload
  } else if (exp != 0) {
    // The exponent's bias goes from 15 to 127, hence 112: 0x3c00 has exponent 15, which becomes
    // 127, the value 1.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;  // zero
  } else {
    // A subnormal half is a normal float: shift the mantissa up.
    int e = -1;
    // Shifts until the leading bit reaches the place of the implied one, counting down the
    // exponent. For 0x0001 that takes ten shifts, e ends at 9 and the exponent is 103, which is
    // 2^-24. The zero case above must come first, or this would never end.
    do {
      e++;
      mant <<= 1;
    } while (!(mant & 0x400));
    bits = sign | (static_cast<uint32_t>(112 - e) << 23) | ((mant & 0x3ff) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Four running sums, each taking two products a step; what is left over goes to the first. Float
// addition depends on its order, so regrouping the sums changes the last bits of the results.
float dot(const float* a, const float* b, size_t n) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    s0 += a[i] * b[i] + a[i + 4] * b[i + 4];
    s1 += a[i + 1] * b[i + 1] + a[i + 5] * b[i + 5];
    s2 += a[i + 2] * b[i + 2] + a[i + 6] * b[i + 6];
    s3 += a[i + 3] * b[i + 3] + a[i + 7] * b[i + 7];
  }
  for (; i < n; i++) s0 += a[i] * b[i];
  return s1 + s0 + s2 + s3;
}

namespace {

double cubic(double x) {
  const double t = std::fabs(x);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// Halves to the even neighbour, as the centre cut wants.
int roundHalfEven(double v) { return static_cast<int>(std::nearbyint(v)); }

}  // namespace

// Resizes one axis of an image of three interleaved values a pixel and leaves the other as it is;
// prepare() calls it once for each axis.
std::vector<double> resample(const std::vector<double>& img, int w, int h, int newSize, bool horizontal) {
  const int in = horizontal ? w : h;
  const double scale = static_cast<double>(in) / newSize;
  // When shrinking, the filter is stretched by the scale so that it covers every source pixel;
  // when enlarging, it keeps its own width of 2 on each side.
  const double filterscale = std::max(scale, 1.0);
  const double support = 2 * filterscale;
  const int ow = horizontal ? newSize : w, oh = horizontal ? h : newSize;
  std::vector<double> out(static_cast<size_t>(ow) * static_cast<size_t>(oh) * 3);
  std::vector<double> k;
  for (int i = 0; i < newSize; i++) {
    const double centre = scale * (i + 0.5);
    // The window is cut off at the picture's edges. Going from 448 to 224, output 10 has its
    // centre at 21 and a support of 4, so it reads pixels 17 to 24.
    const int first = static_cast<int>(std::max(centre - support + 0.5, 0.0));
    const int last = static_cast<int>(std::min(centre + support + 0.5, static_cast<double>(in)));
    k.assign(static_cast<size_t>(std::max(0, last - first)), 0);
    double sum = 0;
    for (size_t j = 0; j < k.size(); j++) sum += k[j] = cubic((first + static_cast<double>(j) - centre + 0.5) / filterscale);
    // Brings the weights to a sum of 1, which keeps flat areas at their level even where the
    // window was cut.
    if (sum != 0)
      for (double& v : k) v /= sum;
    const int lines = horizontal ? h : w;
    for (int line = 0; line < lines; line++) {
      for (int c = 0; c < 3; c++) {
        double acc = 0;
        for (size_t j = 0; j < k.size(); j++) {
          const int src = first + static_cast<int>(j);
          const size_t at = horizontal ? (static_cast<size_t>(line) * w + src) : (static_cast<size_t>(src) * w + line);
          acc += img[at * 3 + c] * k[j];
        }
        // Each pass ends in whole levels from 0 to 255, so the second pass works on rounded values
        // and swapping the two could change the result.
        const double v = std::clamp(std::round(acc), 0.0, 255.0);
        const size_t to = horizontal ? (static_cast<size_t>(line) * ow + i) : (static_cast<size_t>(i) * ow + line);
        out[to * 3 + c] = v;
      }
    }
  }
  return out;
}

// Both sides must be at least 1, as the shorter one is a divisor below. The result holds one whole
// plane for each colour, the layout patchesOf() reads.
std::vector<float> prepare(const Model& m, const Picture& p) {
  int w = p.width, h = p.height;
  std::vector<double> img(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  for (size_t i = 0; i < static_cast<size_t>(w) * static_cast<size_t>(h); i++) {
    const uint8_t* px = p.rgba + i * 4;
    const uint32_t a = px[3] * 0x101u;
    // Colour is multiplied by alpha in 16 bits and cut back to 8, so see-through pixels turn black
    // here. Colour 200 at alpha 128 gives 51400 * 32896 / 65535 = 25800, and 100 after the shift.
    // The largest product, 65535 squared, still fits 32 bits.
    for (int c = 0; c < 3; c++) img[i * 3 + c] = static_cast<double>((px[c] * 0x101u * a / 0xffffu) >> 8);
  }
  int nw, nh;
  // The short side becomes kSide and the long one follows, rounded down, so the square cut below
  // always fits. If kSide is 224, 640 x 480 becomes 298 x 224.
  if (h < w) {
    nh = kSide;
    nw = static_cast<int>(static_cast<int64_t>(kSide) * w / h);
  } else {
    nw = kSide;
    nh = static_cast<int>(static_cast<int64_t>(kSide) * h / w);
  }
  if (nw != w) {
    img = resample(img, w, h, nw, true);
    w = nw;
  }
  if (nh != h) {
    img = resample(img, w, h, nh, false);
    h = nh;
  }
  // Odd margins go to the even neighbour: a margin of 73 starts at 36, one of 75 at 38.
  const int top = roundHalfEven((h - kSide) / 2.0), left = roundHalfEven((w - kSide) / 2.0);
  std::vector<float> out(3 * static_cast<size_t>(kPlane));
  for (int c = 0; c < 3; c++)
    for (int y = 0; y < kSide; y++)
      for (int x = 0; x < kSide; x++) {
        const double v = img[(static_cast<size_t>(y + top) * w + static_cast<size_t>(x + left)) * 3 + c];
        out[static_cast<size_t>(c) * kPlane + static_cast<size_t>(y) * kSide + x] =
            (static_cast<float>(v / 255) - m.Mean[c]) / m.Std[c];
      }
  return out;
}

namespace {

// n rows of d values, each normalised (mean and variance in float64).
std::vector<float> layerNorm(const std::vector<float>& x, size_t n, size_t d, const std::vector<float>& gain,
                             const std::vector<float>& bias) {
  std::vector<float> out(n * d);
  for (size_t r = 0; r < n; r++) {
    const float* row = x.data() + r * d;
    double mean = 0;
    for (size_t i = 0; i < d; i++) mean += row[i];
    mean /= static_cast<double>(d);
    double var = 0;
    for (size_t i = 0; i < d; i++) var += (row[i] - mean) * (row[i] - mean);
    var /= static_cast<double>(d);
    // The small term keeps a row of equal values from dividing by zero; such a row comes out as
    // the bias alone.
    const double inv = std::sqrt(var + 1e-5);
    for (size_t i = 0; i < d; i++) out[r * d + i] = static_cast<float>((row[i] - mean) / inv) * gain[i] + bias[i];
  }
  return out;
}

// n rows of m.cols inputs through the matrix: each output is the dot product
// of the input row with the matrix row widened to float32, plus the bias.
// The rows are spread over the pool in contiguous ranges.
std::vector<float> linear(const std::vector<float>& x, size_t n, const Q8Mat& m, const std::vector<float>* bias) {
  std::vector<float> out(n * static_cast<size_t>(m.rows));
  WorkPool& pool = WorkPool::shared();
  const size_t parts = std::min<size_t>(pool.width(), static_cast<size_t>(m.rows));
  // Rounded up, so the last parts may be short or empty: 5 rows in 4 parts give 2, 2, 1 and none.
  const size_t each = (static_cast<size_t>(m.rows) + parts - 1) / parts;
  pool.run(parts, [&](size_t part) {
    std::vector<float> row(static_cast<size_t>(m.cols));
    const size_t from = part * each, to = std::min(from + each, static_cast<size_t>(m.rows));
    // A matrix row is widened once and then used for all n input rows. Each part writes only its
    // own output columns, so the threads need no lock.
    for (size_t r = from; r < to; r++) {
      for (int c = 0; c < m.cols; c++)
        row[static_cast<size_t>(c)] = static_cast<float>(m.at(static_cast<int>(r), c)) * m.scale[r];
      const float b = bias ? (*bias)[r] : 0.0f;
      for (size_t t = 0; t < n; t++)
        out[t * static_cast<size_t>(m.rows) + r] =
            dot(x.data() + t * static_cast<size_t>(m.cols), row.data(), static_cast<size_t>(m.cols)) + b;
    }
  });
  return out;
}

// The picture cut into its 196 patches of 768 values: value x + 16 * (y +
// 16 * c) of patch (i, j) is pixel (c, 16i + y, 16j + x).
std::vector<float> patchesOf(const std::vector<float>& prepared) {
  // The values of a patch follow the order of a row of conv1.weight, which makes the first
  // convolution a plain matrix product.
  std::vector<float> patches(static_cast<size_t>(kTokens - 1) * kWidth);
  for (int i = 0; i < kGrid; i++)
    for (int j = 0; j < kGrid; j++)
      for (int c = 0; c < 3; c++)
        for (int y = 0; y < kPatch; y++)
          for (int x = 0; x < kPatch; x++)
            patches[static_cast<size_t>(i * kGrid + j) * kWidth + static_cast<size_t>(x + kPatch * (y + kPatch * c))] =
                prepared[static_cast<size_t>(c) * kPlane + static_cast<size_t>(kPatch * i + y) * kSide +
                         static_cast<size_t>(kPatch * j + x)];
  return patches;
}

}  // namespace

// Adds up in the fixed order of dot() and takes exp and erf from the standard library, so its
// result doesn't depend on the vector unit chosen. embed() may differ from it in the last digits.
std::vector<float> embedReference(const Model& m, const std::vector<float>& prepared) {
  constexpr size_t T = kTokens, D = kWidth;
  const std::vector<float> patches = patchesOf(prepared);
  std::vector<float> x(T * D);
  const std::vector<float>& cls = m.vec("class_embedding");
  // Token 0 is the class token and the patches follow from token 1; the position values added
  // below count on this order.
  std::copy(cls.begin(), cls.end(), x.begin());
  const std::vector<float> embedded = linear(patches, T - 1, m.mat("conv1.weight"), nullptr);
  std::copy(embedded.begin(), embedded.end(), x.begin() + D);
  const std::vector<float>& pos = m.vec("positional_embedding");
  for (size_t i = 0; i < T * D; i++) x[i] += pos[i];
  x = layerNorm(x, T, D, m.vec("ln_pre.weight"), m.vec("ln_pre.bias"));

  const size_t heads = static_cast<size_t>(m.Heads), d = D / heads;
  // Keeps the scores' spread independent of the head's size: 64 values a head give 1/8.
  const float s = static_cast<float>(1 / std::sqrt(static_cast<double>(d)));
  for (int b = 0; b < m.Layers; b++) {
    const std::string p = "transformer.resblocks." + std::to_string(b) + ".";
    std::vector<float> h = layerNorm(x, T, D, m.vec(p + "ln_1.weight"), m.vec(p + "ln_1.bias"));
    const std::vector<float> qkv = linear(h, T, m.mat(p + "attn.in_proj_weight"), &m.vec(p + "attn.in_proj_bias"));
    std::vector<float> att(T * D);
    WorkPool::shared().run(heads, [&](size_t a) {
      std::vector<float> score(T), e(T);
      for (size_t i = 0; i < T; i++) {
        // A token's row in qkv holds all queries, then all keys, then all values, each split among
        // the heads. With a width of 768 and 64 values a head, head 2 starts at 128, 896 and 1664.
        const float* q = qkv.data() + i * 3 * D + a * d;
        float max = -1e30f;
        for (size_t j = 0; j < T; j++) {
          score[j] = dot(q, qkv.data() + j * 3 * D + D + a * d, d) * s;
          if (score[j] > max) max = score[j];
        }
        float sum = 0;
        for (size_t j = 0; j < T; j++) {
          // With the largest score subtracted, the largest term is 1, so exp can't overflow and
          // the sum can't be 0.
          e[j] = static_cast<float>(std::exp(static_cast<double>(score[j] - max)));
          sum += e[j];
        }
        // Each head fills its own slice of every token's row, so the heads can run at the same
        // time.
        float* o = att.data() + i * D + a * d;
        std::fill(o, o + d, 0.0f);
        for (size_t j = 0; j < T; j++) {
          const float wj = e[j] / sum;
          const float* v = qkv.data() + j * 3 * D + 2 * D + a * d;
          for (size_t k = 0; k < d; k++) o[k] += v[k] * wj;
        }
      }
    });
    const std::vector<float> projected = linear(att, T, m.mat(p + "attn.out_proj.weight"), &m.vec(p + "attn.out_proj.bias"));
    for (size_t i = 0; i < T * D; i++) x[i] += projected[i];
    h = layerNorm(x, T, D, m.vec(p + "ln_2.weight"), m.vec(p + "ln_2.bias"));
    h = linear(h, T, m.mat(p + "mlp.c_fc.weight"), &m.vec(p + "mlp.c_fc.bias"));
    // The exact gelu, v times the normal distribution's share below v: 1 becomes 0.841.
    for (float& v : h) v = static_cast<float>(0.5 * v * (std::erf(v / std::sqrt(2.0)) + 1));
    const std::vector<float> back = linear(h, T, m.mat(p + "mlp.c_proj.weight"), &m.vec(p + "mlp.c_proj.bias"));
    for (size_t i = 0; i < T * D; i++) x[i] += back[i];
  }
  // Only the class token goes into the result; by now it has drawn on the patches through
  // attention.
  std::vector<float> first(x.begin(), x.begin() + D);
  first = layerNorm(first, 1, D, m.vec("ln_post.weight"), m.vec("ln_post.bias"));
  std::vector<float> out = linear(first, 1, m.mat("proj"), nullptr);
  double sum = 0;
  for (float v : out) sum += static_cast<double>(v) * v;
  const float inv = static_cast<float>(1 / std::sqrt(sum));
  for (float& v : out) v *= inv;
  return out;
}

std::vector<float> embed(const Model& m, const std::vector<float>& prepared, const Kernels& k) {
  constexpr int T = kTokens, D = kWidth;
  WorkPool& pool = WorkPool::shared();
  // One linear layer over the pool, each part a contiguous range of whole
  // register tiles of outputs; a few parts a thread, so that a thread the
  // system holds up for a moment is made up for by the others.
  auto linear = [&](const float* a, int rows, const Q8Mat& w, const std::vector<float>* bias, float* c, Epilogue e) {
    const int tiles = (w.rows + k.nr - 1) / k.nr;
    // There are never more parts than tiles, so each part gets at least one. A pool of one thread
    // gains nothing from splitting and gets a single part.
    const size_t parts = std::min<size_t>(pool.width() == 1 ? 1 : 4 * pool.width(), static_cast<size_t>(tiles));
    pool.run(parts, [&](size_t part) {
      // Neighbouring parts compute their shared border the same way, so no output is missed or
      // done twice. With 24 tiles of 32 outputs in 16 parts, part 1 takes tiles 1 and 2, outputs
      // 32 to 95. The last tile may reach past the matrix and is cut to its rows.
      const int n0 = static_cast<int>(static_cast<size_t>(tiles) * part / parts) * k.nr;
      const int n1 = std::min(w.rows, static_cast<int>(static_cast<size_t>(tiles) * (part + 1) / parts) * k.nr);
      k.linearQ8(a, rows, w.cols, w.w, w.scale.data(), bias ? bias->data() : nullptr, c, w.rows, n0, n1, e);
    });
  };

  const std::vector<float> patches = patchesOf(prepared);
  std::vector<float> x(static_cast<size_t>(T) * D);
  const std::vector<float>& cls = m.vec("class_embedding");
  std::copy(cls.begin(), cls.end(), x.begin());
  linear(patches.data(), T - 1, m.mat("conv1.weight"), nullptr, x.data() + D, Epilogue::Store);
  const std::vector<float>& pos = m.vec("positional_embedding");
  for (size_t i = 0; i < x.size(); i++) x[i] += pos[i];
  x = layerNorm(x, T, D, m.vec("ln_pre.weight"), m.vec("ln_pre.bias"));

  const int heads = m.Heads, d = D / heads;
  const float s = static_cast<float>(1 / std::sqrt(static_cast<double>(d)));
  // Shared by all layers: each layer overwrites them in full before reading them.
  std::vector<float> qkv(static_cast<size_t>(T) * 3 * D), att(static_cast<size_t>(T) * D),
      hidden(static_cast<size_t>(T) * kHidden);
  for (int b = 0; b < m.Layers; b++) {
    const std::string p = "transformer.resblocks." + std::to_string(b) + ".";
    std::vector<float> h = layerNorm(x, T, D, m.vec(p + "ln_1.weight"), m.vec(p + "ln_1.bias"));
    linear(h.data(), T, m.mat(p + "attn.in_proj_weight"), &m.vec(p + "attn.in_proj_bias"), qkv.data(), Epilogue::Store);
    // The heads spread over the pool, each thread with its own block of
    // scores (kept for the next photo).
    pool.run(static_cast<size_t>(heads), [&](size_t a) {
      thread_local std::vector<float> scores;
      // Costs nothing once the block has its size. Old scores may remain in it, but the next
      // product overwrites them.
      scores.resize(static_cast<size_t>(T) * T);
      const float* q = qkv.data() + a * static_cast<size_t>(d);
      // The stride of 3 * D steps from token to token while q + D picks the same head's keys. The
      // scaling goes in as the product's factor, so the softmax gets scores that are already
      // scaled.
      k.matmulNT(q, 3 * D, q + D, 3 * D, scores.data(), T, T, T, d, s);
      k.softmaxRows(scores.data(), T, T, T);
      k.matmulNN(scores.data(), T, q + 2 * D, 3 * D, att.data() + a * static_cast<size_t>(d), D, T, d, T);
    });
    // Adds straight onto x, the residual path, so the norm before it has to be taken into h first
    // and the next one has to wait until this is done.
    linear(att.data(), T, m.mat(p + "attn.out_proj.weight"), &m.vec(p + "attn.out_proj.bias"), x.data(), Epilogue::Add);
    h = layerNorm(x, T, D, m.vec(p + "ln_2.weight"), m.vec(p + "ln_2.bias"));
    // The kernel applies the gelu as it stores, so hidden needs no pass of its own.
    linear(h.data(), T, m.mat(p + "mlp.c_fc.weight"), &m.vec(p + "mlp.c_fc.bias"), hidden.data(), Epilogue::Gelu);
    linear(hidden.data(), T, m.mat(p + "mlp.c_proj.weight"), &m.vec(p + "mlp.c_proj.bias"), x.data(), Epilogue::Add);
  }
  std::vector<float> first(x.begin(), x.begin() + D);
  first = layerNorm(first, 1, D, m.vec("ln_post.weight"), m.vec("ln_post.bias"));
  std::vector<float> out(kEmbed);
  linear(first.data(), 1, m.mat("proj"), nullptr, out.data(), Epilogue::Store);
  // Summed in float64, then scaled to length 1, so the size of the raw output has no say in the
  // species' scores.
  double sum = 0;
  for (float v : out) sum += static_cast<double>(v) * v;
  const float inv = static_cast<float>(1 / std::sqrt(sum));
  for (float& v : out) v *= inv;
  return out;
}

}  // namespace fh::plantid
