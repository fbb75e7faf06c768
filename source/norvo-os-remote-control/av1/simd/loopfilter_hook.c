// dav1d's loop filter, its init followed by ours.
#define dav1d_loop_filter_dsp_init_8bpc dav1d_loop_filter_dsp_init_c_8bpc
#include "src/loopfilter_tmpl.c"
#undef dav1d_loop_filter_dsp_init_8bpc
#include "simd.h"

void dav1d_loop_filter_dsp_init_8bpc(Dav1dLoopFilterDSPContext *const c) {
  dav1d_loop_filter_dsp_init_c_8bpc(c);
  av1_simd_loop_filter_init(c);
}
