// The per-target row operations of the Reed-Solomon code, behind one table:
// portable code everywhere, AVX2 on x86-64 machines that have it, WebAssembly
// SIMD in the page's module. The table is chosen once; the algorithm
// (rs16.cpp) reaches a target's code only through it.
//
// A row is one shard's symbols in 64-byte blocks of 32 symbols, the 32 low
// bytes then the 32 high bytes (rs16.h).
#pragma once
#include <cstddef>
#include <vector>

#include "base/bytes.h"

namespace corvane::rs16 {

// The products of one constant c with every nibble: lo[p][v] and hi[p][v] are
// the low and high bytes of c * (v << 4p).
struct Nibbles {
  alignas(32) u8 lo[4][16];
  alignas(32) u8 hi[4][16];
};
// The nibble products of c (for the kernels and their tests).
void make_nibbles(u16 c, Nibbles& nb);

struct Kernel {
  const char* name;
  // d ^= s over n bytes.
  void (*xor_row)(u8* d, const u8* s, std::size_t n);
  // dst = the xor of count >= 1 rows of n bytes, each byte written once.
  void (*xor_sum)(u8* dst, const u8* const* src, u32 count, std::size_t n);
  // Over whole blocks with a constant's nibble products, or null: the rows
  // then go through the field's log tables in the algorithm itself.
  void (*mul_set)(u8* d, const u8* s, std::size_t blocks, const Nibbles& nb);  // d = c * s
  void (*mul_add)(u8* d, const u8* s, std::size_t blocks, const Nibbles& nb);  // d ^= c * s
  void (*forward)(u8* a, u8* b, std::size_t blocks, const Nibbles& nb);       // a ^= c * b, then b ^= a
  void (*inverse)(u8* a, u8* b, std::size_t blocks, const Nibbles& nb);       // b ^= a, then a ^= c * b
  void (*inverse_zero)(u8* a, u8* b, std::size_t blocks, const Nibbles& nb);  // the same, b read as zeros
  bool has_blocks() const { return mul_set != nullptr; }
};

const Kernel& portable_kernel();
// The fastest kernel this machine runs, chosen on first use.
const Kernel& best_kernel();
// Every kernel this machine runs, the portable one first.
std::vector<const Kernel*> runnable_kernels();

namespace detail {
// The portable loops from byte `from` on, for the tails the wider kernels leave.
void xor_row_from(u8* d, const u8* s, std::size_t n, std::size_t from);
void xor_sum_from(u8* dst, const u8* const* src, u32 count, std::size_t n, std::size_t from);
#if defined(__x86_64__) && !defined(__wasm__)
const Kernel* avx2_kernel();  // null when this machine has no AVX2
#endif
#if defined(__wasm_simd128__)
const Kernel& simd_kernel();
#endif
}  // namespace detail

}  // namespace corvane::rs16
