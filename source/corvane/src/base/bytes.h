// Byte helpers shared by the whole core: views, owned buffers, big-endian
// access and wiping that the optimiser may not remove.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace corvane {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;
using Bytes = std::vector<u8>;

// A borrowed, read-only run of bytes; never outlives the call that made it.
struct View {
  const u8* data = nullptr;
  std::size_t size = 0;
  View() = default;
  View(const u8* d, std::size_t n) : data(d), size(n) {}
  View(const Bytes& b) : data(b.data()), size(b.size()) {}  // NOLINT: implicit on purpose
  template <std::size_t N>
  View(const std::array<u8, N>& a) : data(a.data()), size(N) {}  // NOLINT
  const u8& operator[](std::size_t i) const { return data[i]; }
  const u8* begin() const { return data; }
  const u8* end() const { return data + size; }
  bool empty() const { return size == 0; }
  View sub(std::size_t off, std::size_t n) const { return View(data + off, n); }
  View from(std::size_t off) const { return View(data + off, size - off); }
};

// Volatile stores: the compiler must keep them even right before a free.
// Whole aligned 64-bit words in the middle (may_alias: the bytes belong to
// objects of any type), single bytes at the ends.
typedef u64 __attribute__((may_alias)) WipeWord;
inline void wipe(void* p, std::size_t n) {
  volatile u8* v = static_cast<volatile u8*>(p);
  std::size_t i = 0;
  while (i < n && (reinterpret_cast<std::uintptr_t>(v + i) & 7)) v[i++] = 0;
  for (; i + 8 <= n; i += 8) *reinterpret_cast<volatile WipeWord*>(v + i) = 0;
  for (; i < n; ++i) v[i] = 0;
}
inline void wipe(Bytes& b) {
  if (!b.empty()) wipe(b.data(), b.size());
}
template <std::size_t N>
inline void wipe(std::array<u8, N>& a) {
  wipe(a.data(), N);
}

// A fixed-size secret that wipes itself on every path out of its scope.
template <std::size_t N>
struct Secret {
  std::array<u8, N> b{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(b.data(), N); }
  u8* data() { return b.data(); }
  const u8* data() const { return b.data(); }
  static constexpr std::size_t size() { return N; }
  u8& operator[](std::size_t i) { return b[i]; }
  const u8& operator[](std::size_t i) const { return b[i]; }
  operator View() const { return View(b.data(), N); }  // NOLINT
};

// A growable secret buffer that wipes its bytes when it dies.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : v_(n) {}
  SecretBytes(View v) : v_(v.begin(), v.end()) {}  // NOLINT
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe(v_);
      v_ = std::move(o.v_);
    }
    return *this;
  }
  ~SecretBytes() { wipe(v_); }
  u8* data() { return v_.data(); }
  const u8* data() const { return v_.data(); }
  std::size_t size() const { return v_.size(); }
  // Growing may move the bytes; wipe the old block rather than leave it behind.
  void resize(std::size_t n) {
    if (n < v_.size()) wipe(v_.data() + n, v_.size() - n);  // a shrink leaves no secret behind
    if (n <= v_.capacity()) {
      v_.resize(n);
      return;
    }
    Bytes next(n);
    if (!v_.empty()) std::memcpy(next.data(), v_.data(), v_.size());
    wipe(v_);
    v_.swap(next);
  }
  void append(View v) {
    std::size_t at = v_.size();
    resize(at + v.size);
    if (v.size) std::memcpy(v_.data() + at, v.data, v.size);
  }
  operator View() const { return View(v_.data(), v_.size()); }  // NOLINT
  u8& operator[](std::size_t i) { return v_[i]; }

 private:
  Bytes v_;
};

inline void append(Bytes& out, View v) { out.insert(out.end(), v.begin(), v.end()); }

inline u16 load_be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
inline u32 load_be32(const u8* p) {
  return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}
inline u64 load_be64(const u8* p) { return (u64{load_be32(p)} << 32) | load_be32(p + 4); }
inline void store_be16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
inline void store_be32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}
inline void store_be64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (56 - 8 * i));
}
inline u32 load_le32(const u8* p) {
  return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
}
inline u64 load_le64(const u8* p) { return u64{load_le32(p)} | (u64{load_le32(p + 4)} << 32); }
inline void store_le32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
inline void store_le64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// Constant-time equality: every byte is looked at, and the answer is folded
// behind a barrier so the compiler cannot turn it into an early exit.
inline bool equal_ct(const u8* a, const u8* b, std::size_t n) {
  u8 acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= static_cast<u8>(a[i] ^ b[i]);
  volatile u8 sink = acc;
  return sink == 0;
}
inline bool all_zero_ct(const u8* a, std::size_t n) {
  u8 acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= a[i];
  volatile u8 sink = acc;
  return sink == 0;
}

// The module stops rather than continue in an undefined state.
[[noreturn]] inline void trap() { __builtin_trap(); }

}  // namespace corvane
