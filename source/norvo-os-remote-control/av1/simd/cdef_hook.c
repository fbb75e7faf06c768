// dav1d's CDEF, its init followed by ours.
#define dav1d_cdef_dsp_init_8bpc dav1d_cdef_dsp_init_c_8bpc
#include "src/cdef_tmpl.c"
#undef dav1d_cdef_dsp_init_8bpc
#include "simd.h"

void dav1d_cdef_dsp_init_8bpc(Dav1dCdefDSPContext *const c) {
  dav1d_cdef_dsp_init_c_8bpc(c);
  av1_simd_cdef_init(c);
}
