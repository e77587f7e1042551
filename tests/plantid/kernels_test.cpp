// The picture model's vector kernels, every set this processor runs (on
// the arm64 build under emulation, NEON), held against plain double-precision
// sums on odd shapes: rows that do not fill a register tile, inputs past one
// cache block, output ranges that start inside the matrix.
#include "plantid/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace fh::plantid {
namespace {

struct Data {
  std::mt19937 rng{11};
  std::vector<float> floats(size_t n, float spread = 1) {
    std::normal_distribution<float> d(0, spread);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
  }
  std::vector<int8_t> bytes(size_t n) {
    std::uniform_int_distribution<int> d(-127, 127);
    std::vector<int8_t> v(n);
    for (int8_t& x : v) x = static_cast<int8_t>(d(rng));
    return v;
  }
};

// Rows laid out in panels of 16, as the model keeps them.
std::vector<int8_t> panels(const std::vector<int8_t>& rowMajor, int rows, int cols) {
  std::vector<int8_t> out(rowMajor.size());
  for (int p = 0; p < rows / 16; p++)
    for (int c = 0; c < cols; c++)
      for (int j = 0; j < 16; j++)
        out[(static_cast<size_t>(p) * cols + c) * 16 + j] = rowMajor[static_cast<size_t>(p * 16 + j) * cols + c];
  return out;
}

double geluExact(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }

// |got - want| within float rounding of a sum whose terms add up to mass.
void near(float got, double want, double mass, const std::string& where) {
  ASSERT_NEAR(got, want, 2e-6 * mass + 1e-6) << where;
}

class KernelsTest : public ::testing::TestWithParam<const Kernels*> {};

TEST_P(KernelsTest, LinearProductsOfEightBitWeights) {
  const Kernels& k = *GetParam();
  struct Case {
    int m, k, rows, n0, n1;
    Epilogue e;
  } cases[] = {
      {1, 768, 512, 0, 512, Epilogue::Store},      // one token (the final projection)
      {197, 768, 64, 0, 64, Epilogue::Store},      // every token, one cache block of inputs x 3
      {5, 300, 96, 32, 96, Epilogue::Add},          // a block and a bit; a range that starts inside
      {13, 17, 32, 0, 32, Epilogue::Gelu},          // fewer inputs than a vector
      {30, 1000, 48, 16, 48, Epilogue::Gelu},       // four blocks; gelu on a range
  };
  Data data;
  for (const Case& c : cases) {
    int n0 = c.n0 / k.nr * k.nr, n1 = c.n1;  // ranges start on whole tiles
    const std::vector<float> a = data.floats(static_cast<size_t>(c.m) * c.k);
    const std::vector<int8_t> w = data.bytes(static_cast<size_t>(c.rows) * c.k);
    const std::vector<float> scale = data.floats(static_cast<size_t>(c.rows), 0.01f);
    const std::vector<float> bias = data.floats(static_cast<size_t>(c.rows));
    const std::vector<int8_t> laid = panels(w, c.rows, c.k);
    const int ldc = c.rows + 3;
    std::vector<float> out = data.floats(static_cast<size_t>(c.m) * ldc), before = out;
    k.linearQ8(a.data(), c.m, c.k, laid.data(), scale.data(), bias.data(), out.data(), ldc, n0, n1, c.e);
    for (int i = 0; i < c.m; i++)
      for (int n = 0; n < ldc; n++) {
        const size_t at = static_cast<size_t>(i) * ldc + n;
        const std::string where = std::string(k.name) + " m " + std::to_string(c.m) + " k " + std::to_string(c.k) +
                                  " at " + std::to_string(i) + "," + std::to_string(n);
        if (n < n0 || n >= n1) {
          ASSERT_EQ(out[at], before[at]) << where << " (outside the range)";
          continue;
        }
        double sum = bias[n], mass = std::fabs(bias[n]);
        for (int q = 0; q < c.k; q++) {
          const double t = static_cast<double>(a[static_cast<size_t>(i) * c.k + q]) *
                           (static_cast<float>(w[static_cast<size_t>(n) * c.k + q]) * scale[n]);
          sum += t;
          mass += std::fabs(t);
        }
        if (c.e == Epilogue::Add) sum += before[at], mass += std::fabs(before[at]);
        if (c.e == Epilogue::Gelu) sum = geluExact(sum), mass = mass + 1;
        near(out[at], sum, mass, where);
      }
  }
}

TEST_P(KernelsTest, AttentionProductsAndSoftmax) {
  const Kernels& k = *GetParam();
  Data data;
  // Scores: every token against every token over one head's 64 values, and
  // shapes of a head of 1 or 7 values; strides as in the q/k/v rows.
  for (auto [m, n, d] : {std::tuple{197, 197, 64}, std::tuple{3, 5, 1}, std::tuple{20, 37, 7}}) {
    const int ld = 3 * 64 + 5;
    const std::vector<float> q = data.floats(static_cast<size_t>(m) * ld), kk = data.floats(static_cast<size_t>(n) * ld);
    std::vector<float> s(static_cast<size_t>(m) * (n + 1), -7.0f);
    k.matmulNT(q.data(), ld, kk.data(), ld, s.data(), n + 1, m, n, d, 0.125f);
    for (int i = 0; i < m; i++) {
      for (int j = 0; j < n; j++) {
        double sum = 0, mass = 0;
        for (int x = 0; x < d; x++) {
          const double t = static_cast<double>(q[static_cast<size_t>(i) * ld + x]) * kk[static_cast<size_t>(j) * ld + x];
          sum += t;
          mass += std::fabs(t);
        }
        near(s[static_cast<size_t>(i) * (n + 1) + j], 0.125 * sum, mass, std::string(k.name) + " scores");
      }
      ASSERT_EQ(s[static_cast<size_t>(i) * (n + 1) + n], -7.0f) << "past the row";
    }

    std::vector<float> p = s;
    k.softmaxRows(p.data(), m, n, n + 1);
    for (int i = 0; i < m; i++) {
      double max = -1e30, total = 0;
      for (int j = 0; j < n; j++) max = std::max(max, static_cast<double>(s[static_cast<size_t>(i) * (n + 1) + j]));
      for (int j = 0; j < n; j++) total += std::exp(s[static_cast<size_t>(i) * (n + 1) + j] - max);
      for (int j = 0; j < n; j++) {
        const double want = std::exp(s[static_cast<size_t>(i) * (n + 1) + j] - max) / total;
        ASSERT_NEAR(p[static_cast<size_t>(i) * (n + 1) + j], want, 1e-6 * want + 1e-12) << k.name << " softmax";
      }
    }

    // The weighted values: m x n weights times n rows of d values.
    const std::vector<float> v = data.floats(static_cast<size_t>(n) * ld);
    std::vector<float> o(static_cast<size_t>(m) * ld, 3.0f);
    k.matmulNN(p.data(), n + 1, v.data() + 2, ld, o.data() + 1, ld, m, d, n);
    for (int i = 0; i < m; i++)
      for (int x = 0; x < ld; x++) {
        const float got = o[static_cast<size_t>(i) * ld + x];
        if (x < 1 || x > d) {
          ASSERT_EQ(got, 3.0f) << "outside the head";
          continue;
        }
        double sum = 0, mass = 0;
        for (int j = 0; j < n; j++) {
          const double t = static_cast<double>(p[static_cast<size_t>(i) * (n + 1) + j]) *
                           v[static_cast<size_t>(j) * ld + 2 + x - 1];
          sum += t;
          mass += std::fabs(t);
        }
        near(got, sum, mass, std::string(k.name) + " values");
      }
  }
}

TEST_P(KernelsTest, TheErrorFunctionAndExponentAtTheirEdges) {
  const Kernels& k = *GetParam();
  // Through a product with one input of weight 1: gelu of the token value.
  const std::vector<float> xs = {-30, -9, -5.5f, -3, -1, -0.5f, -1e-4f, 0, 1e-4f, 0.5f, 1, 3, 5.5f, 9, 30, 1e4f};
  std::vector<int8_t> w(16 * 1, 1);
  std::vector<float> scale(16, 1.0f), out(xs.size() * 16);
  k.linearQ8(xs.data(), static_cast<int>(xs.size()), 1, w.data(), scale.data(), nullptr, out.data(), 16, 0, 16,
             Epilogue::Gelu);
  for (size_t i = 0; i < xs.size(); i++)
    for (int j = 0; j < 16; j++)
      ASSERT_NEAR(out[i * 16 + j], geluExact(xs[i]), 2e-7 * std::fabs(xs[i]) + 1e-7) << k.name << " gelu " << xs[i];
  // Softmax with scores far apart: the small ones come out 0, never NaN.
  std::vector<float> row = {0, -50, -100, -1000, -1e30f, 20, 20};
  k.softmaxRows(row.data(), 1, static_cast<int>(row.size()), static_cast<int>(row.size()));
  EXPECT_NEAR(row[5], 0.5, 1e-6);
  EXPECT_NEAR(row[6], 0.5, 1e-6);
  for (float v : row) ASSERT_TRUE(std::isfinite(v) && v >= 0 && v <= 0.5f + 1e-6f) << k.name;
}

INSTANTIATE_TEST_SUITE_P(EverySet, KernelsTest, ::testing::ValuesIn(runnableKernels()),
                         [](const auto& info) { return std::string(info.param->name); });

TEST(KernelsChoiceTest, TheWidestRunnableSetIsChosen) {
  const std::vector<const Kernels*> all = runnableKernels();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(&kernels(), all.front());
  EXPECT_EQ(all.back(), kernelsNamed("plain"));
  EXPECT_EQ(kernelsNamed("no such set"), nullptr);
#if defined(__aarch64__)
  EXPECT_STREQ(kernels().name, "neon");
#endif
}

}  // namespace
}  // namespace fh::plantid
