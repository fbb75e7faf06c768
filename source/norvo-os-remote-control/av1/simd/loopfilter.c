#include "simd.h"

void av1_simd_loop_filter_init(Dav1dLoopFilterDSPContext *const c) { (void)c; }
