// What the C library would otherwise import from its host. The modules run
// with an empty import object, so these few routines live inside them.
#include <cstddef>
#include <cstdint>

extern "C" {

// sbrk asks for more heap: grow the memory itself, never call out.
int emscripten_resize_heap(std::size_t requested) {
  std::size_t have = __builtin_wasm_memory_size(0) * 65536;
  if (requested <= have) return 1;
  std::size_t pages = (requested - have + 65535) / 65536;
  return __builtin_wasm_memory_grow(0, pages) != static_cast<std::size_t>(-1);
}

void* emscripten_memcpy_big(void* dest, const void* src, std::size_t n) {
  __builtin_memcpy(dest, src, n);  // memory.copy with bulk memory on
  return dest;
}

// Any fatal path of the library ends in a trap the caller sees.
[[noreturn]] void abort() { __builtin_trap(); }
}
