/*
 * Measures peak heap use by replacing the global operator new and delete. Each form goes through
 * note or unnote, which keep the bytes now held and the highest level seen. An AllocPeak records
 * the level at its start and reports the rise above it. Direct malloc calls are not counted.
 */
#include "alloc_peak.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> held{0}, top{0};

void* note(void* p) {
  if (!p) std::abort();  // built without exceptions: nothing to throw
  // Counts the usable size, which can exceed the request, so that unnote can subtract the same
  // figure from the pointer alone.
  std::size_t now = held += malloc_usable_size(p);
  std::size_t t = top.load();
  // A failed exchange reloads t, so the loop ends once top is at least now, whichever thread
  // raised it.
  while (now > t && !top.compare_exchange_weak(t, now)) {
  }
  return p;
}
void unnote(void* p) {
  if (p) held -= malloc_usable_size(p);
  std::free(p);
}
void* aligned(std::size_t n, std::align_val_t a) {
  std::size_t al = static_cast<std::size_t>(a);
  // aligned_alloc is given a multiple of the alignment: 20 bytes at 16 become 32.
  return note(std::aligned_alloc(al, (n + al - 1) / al * al));
}
}  // namespace

void* operator new(std::size_t n) { return note(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return note(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return note(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return note(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, std::align_val_t a) { return aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return aligned(n, a); }
void operator delete(void* p) noexcept { unnote(p); }
void operator delete[](void* p) noexcept { unnote(p); }
void operator delete(void* p, std::size_t) noexcept { unnote(p); }
void operator delete[](void* p, std::size_t) noexcept { unnote(p); }
void operator delete(void* p, std::align_val_t) noexcept { unnote(p); }
void operator delete[](void* p, std::align_val_t) noexcept { unnote(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { unnote(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { unnote(p); }

namespace corvane::test {

// Resets the shared top, so a newer AllocPeak disturbs the reading of an older one.
AllocPeak::AllocPeak() : base_(held.load()) { top = base_; }

std::size_t AllocPeak::peak() const {
  std::size_t t = top.load();
  // Guards against unsigned wrap: with a base of 1000 and top since reset to 400, the answer is 0.
  return t > base_ ? t - base_ : 0;
}

}  // namespace corvane::test
