#include "plantid/kernels.h"

namespace fh::plantid {

std::vector<const Kernels*> runnableKernels() {
  std::vector<const Kernels*> out;
#if defined(__x86_64__)
  __builtin_cpu_init();
  // The library's check also asks the system whether it saves the wide
  // registers on a task switch.
  if (__builtin_cpu_supports("avx512f")) out.push_back(&avx512::kTable);
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) out.push_back(&avx2::kTable);
#endif
#if defined(__aarch64__)
  out.push_back(&neon::kTable);
#endif
  out.push_back(&plain::kTable);
  return out;
}

const Kernels& kernels() {
  static const Kernels* best = runnableKernels().front();
  return *best;
}

const Kernels* kernelsNamed(std::string_view name) {
  for (const Kernels* k : runnableKernels())
    if (name == k->name) return k;
  return nullptr;
}

}  // namespace fh::plantid
