// NEON on arm64 (the Raspberry Pi): thirty-two registers of four floats, so a wider tile than the plain set's.
#define FH_KERNELS neon
#define FH_VL 4
#define FH_MR 6
#define FH_NV 4
#define FH_KC 256  // 16 KiB panels (a Pi 4 has 32 KiB of first-level cache)
#include "plantid/kernels.inc"
