// Marks a C function as one of the module's exports under its own name.
#pragma once
#include <cstdint>

#if defined(__wasm__)
#define QX_EXPORT(name) extern "C" __attribute__((export_name(#name), used))
#else
#define QX_EXPORT(name) extern "C"
#endif
