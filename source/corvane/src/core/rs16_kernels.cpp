/*
 * Gathers the kernels this machine can run and settles on one.
 */
#include "core/rs16_kernels.h"

namespace corvane::rs16 {

std::vector<const Kernel*> runnable_kernels() {
  std::vector<const Kernel*> all{&portable_kernel()};
#if defined(__x86_64__) && !defined(__wasm__)
  if (const Kernel* k = detail::avx2_kernel()) all.push_back(k);
#endif
#if defined(__wasm_simd128__)
  all.push_back(&detail::simd_kernel());
#endif
  return all;
}

const Kernel& best_kernel() {
  // back() takes the target's own kernel, pushed last; the portable entry keeps the list
  // non-empty.
  static const Kernel* best = runnable_kernels().back();
  return *best;
}

}  // namespace corvane::rs16
