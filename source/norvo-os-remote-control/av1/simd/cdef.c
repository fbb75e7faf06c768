#include "simd.h"

void av1_simd_cdef_init(Dav1dCdefDSPContext *const c) { (void)c; }
