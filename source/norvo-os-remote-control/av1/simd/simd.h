// The decoder's own WebAssembly SIMD kernels (8-bit): each init puts them in
// dav1d's function table after its C kernels, as dav1d does with its x86 and
// ARM assembly, and keeps the C kernel for the sizes it leaves to it.
#pragma once
#include <wasm_simd128.h>

#include "src/cdef.h"
#include "src/loopfilter.h"
#include "src/mc.h"

void av1_simd_mc_init(Dav1dMCDSPContext *c);
void av1_simd_loop_filter_init(Dav1dLoopFilterDSPContext *c);
void av1_simd_cdef_init(Dav1dCdefDSPContext *c);
