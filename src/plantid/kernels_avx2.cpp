// AVX2 with FMA (x86-64 processors since 2013): sixteen registers of eight floats.
#define FH_KERNELS avx2
#define FH_VL 8
#define FH_MR 6
#define FH_NV 2
#define FH_KC 512  // 32 KiB panels
#include "plantid/kernels.inc"
