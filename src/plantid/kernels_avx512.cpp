// AVX-512 (x86-64 servers and recent desktops): thirty-two registers of sixteen floats.
#define FH_KERNELS avx512
#define FH_VL 16
#define FH_MR 12
#define FH_NV 2
#define FH_KC 256  // 32 KiB panels
#include "plantid/kernels.inc"
