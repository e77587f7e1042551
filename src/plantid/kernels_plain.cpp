// The plain set: four-float vectors, which every processor the program runs on has (SSE2 on x86-64, NEON on arm64).
#define FH_KERNELS plain
#define FH_VL 4
#define FH_MR 4
#define FH_NV 2
#define FH_KC 512  // 16 KiB panels
#include "plantid/kernels.inc"
