// Poly1305 (RFC 8439), one-time authenticator with a 32-byte key (r, s).
//
// Two limb layouts of the same arithmetic: 44-bit limbs with 128-bit
// products where the machine multiplies 64x64 natively, 26-bit limbs with
// 64-bit products for WebAssembly, which has no wide multiply.
#pragma once
#include "base/bytes.h"

namespace corvane {

namespace poly1305_detail {
struct Limbs26 {
  u32 r[5], s[4], h[5], pad[4];
};
struct Limbs44 {
  u64 r[3], s[2], h[3], pad[2];
};
}  // namespace poly1305_detail

template <class L>
class Poly1305Of {
 public:
  static constexpr std::size_t kKey = 32;
  static constexpr std::size_t kTag = 16;
  explicit Poly1305Of(const u8 key[32]);
  Poly1305Of(const Poly1305Of&) = delete;
  Poly1305Of& operator=(const Poly1305Of&) = delete;
  ~Poly1305Of();
  void update(View in);
  // Pads the message with zeros to a 16-byte boundary (the AEAD's layout).
  void pad16();
  void final(u8 tag[16]);

 private:
  L st_;
  u8 buf_[16];
  std::size_t used_ = 0;
};

extern template class Poly1305Of<poly1305_detail::Limbs26>;
extern template class Poly1305Of<poly1305_detail::Limbs44>;

#if defined(__wasm__)
using Poly1305 = Poly1305Of<poly1305_detail::Limbs26>;
#else
using Poly1305 = Poly1305Of<poly1305_detail::Limbs44>;
#endif

void poly1305(const u8 key[32], View msg, u8 tag[16]);

}  // namespace corvane
