// dav1d's motion compensation, its init followed by ours.
#define dav1d_mc_dsp_init_8bpc dav1d_mc_dsp_init_c_8bpc
#include "src/mc_tmpl.c"
#undef dav1d_mc_dsp_init_8bpc
#include "simd.h"

void dav1d_mc_dsp_init_8bpc(Dav1dMCDSPContext *const c) {
  dav1d_mc_dsp_init_c_8bpc(c);
  av1_simd_mc_init(c);
}
