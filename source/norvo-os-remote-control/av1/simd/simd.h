// The decoder's own WebAssembly SIMD kernels (8-bit): each init puts them in
// dav1d's function table after its C kernels, as dav1d does with its x86 and
// ARM assembly, and keeps the C kernel for the sizes it leaves to it.
#pragma once
#include <wasm_simd128.h>

// For the kernels whose sizes and widths must be constants where they are
// called: the compiler would otherwise keep one copy, branching on them.
#define AV1_INLINE inline __attribute__((always_inline))

#include "src/cdef.h"
#include "src/itx.h"
#include "src/itx_1d.h"
#include "src/loopfilter.h"
#include "src/mc.h"

void av1_simd_mc_init(Dav1dMCDSPContext *c);
void av1_simd_loop_filter_init(Dav1dLoopFilterDSPContext *c);
void av1_simd_cdef_init(Dav1dCdefDSPContext *c);
// The frame of every inverse transform, called by dav1d's per-type functions.
void av1_simd_inv_txfm_add(pixel *dst, ptrdiff_t stride, coef *coeff, int eob, int w, int h, int shift,
                           itx_1d_fn first_1d_fn, itx_1d_fn second_1d_fn, int has_dconly);
// dav1d's inverse transforms with that frame (the kernel test's name for them).
void av1_simd_itx_dsp_init(Dav1dInvTxfmDSPContext *c, int bpc);
