// What the running processor offers, asked once. The build stays portable:
// faster paths are compiled with target attributes and chosen at run time.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__wasm__)
#define CORVANE_X86_DISPATCH 1
namespace corvane {
inline bool cpu_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
}  // namespace corvane
#endif
