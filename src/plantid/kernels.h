// The picture model's fast arithmetic: matrix products written as blocked
// kernels for the processor's vector unit, one set per instruction set
// (AVX-512 and AVX2 on x86-64, NEON on arm64, and plain vectors everywhere),
// the widest the processor runs chosen at run time.
//
// The weight matrices stay 8-bit in memory. A product packs a panel of
// weights (a few hundred inputs by one register tile of outputs), widening
// the bytes in registers and multiplying them by their row's scale, into a
// float32 panel that stays in the first-level cache while every token is
// run against it; tokens are packed the same way into a block for the
// second-level cache. Sums run in float32 in the vector registers, in an
// order that suits them rather than the reference's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fh::plantid {

// What a linear product does with its result c = a w^T + bias.
enum class Epilogue {
  Store,  // c holds the result
  Add,    // the result is added to what c holds (the residual path)
  Gelu,   // c holds gelu(result), with the exact (error function) gelu
};

struct Kernels {
  const char* name;  // "avx512", "avx2", "neon", "plain"
  // The width of a register tile: the output ranges of linearQ8 start and
  // end at multiples of it (or at the matrix's end).
  int nr;

  // Outputs [n0, n1) of m token rows of k inputs (a, row stride k) through
  // the 8-bit matrix w (rows in panels of 16, see Q8Mat) with a scale per
  // row and an optional bias; c has row stride ldc.
  void (*linearQ8)(const float* a, int m, int k, const int8_t* w, const float* scale, const float* bias, float* c,
                   int ldc, int n0, int n1, Epilogue e);
  // c = alpha * a b^T: a is m x k (row stride lda), b is n x k (ldb).
  void (*matmulNT)(const float* a, int lda, const float* b, int ldb, float* c, int ldc, int m, int n, int k,
                   float alpha);
  // c = a b: a is m x k (row stride lda), b is k x n (ldb).
  void (*matmulNN)(const float* a, int lda, const float* b, int ldb, float* c, int ldc, int m, int n, int k);
  // Each of the rows (n values, stride ld) becomes its softmax.
  void (*softmaxRows)(float* s, int rows, int n, int ld);
};

// The widest set this processor runs.
const Kernels& kernels();

// Every set this processor runs, widest first.
std::vector<const Kernels*> runnableKernels();

// The runnable set of that name; nullptr when there is none.
const Kernels* kernelsNamed(std::string_view name);

// One set per instruction set, defined in its own file built for it.
namespace plain { extern const Kernels kTable; }
#if defined(__x86_64__)
namespace avx2 { extern const Kernels kTable; }
namespace avx512 { extern const Kernels kTable; }
#endif
#if defined(__aarch64__)
namespace neon { extern const Kernels kTable; }
#endif

}  // namespace fh::plantid
