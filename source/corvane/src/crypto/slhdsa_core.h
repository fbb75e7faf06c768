// The building blocks of SLH-DSA-SHA2-128f (FIPS 205) shared by the verifier
// and the test peer's signer: parameters, compressed addresses and the
// tweakable hashes, with the SHA-256 state after the PK.seed block computed once.
#pragma once
#include "base/bytes.h"
#include "crypto/sha2.h"

namespace corvane::slh {

inline constexpr std::size_t kN = 16;      // hash output bytes
inline constexpr int kH = 66;              // total tree height
inline constexpr int kD = 22;              // layers
inline constexpr int kHp = 3;              // height of one XMSS tree
inline constexpr int kA = 6;               // FORS tree height
inline constexpr int kK = 33;              // FORS trees
inline constexpr int kLgW = 4;
inline constexpr int kW = 16;
inline constexpr int kLen1 = 32;
inline constexpr int kLen2 = 3;
inline constexpr int kLen = kLen1 + kLen2;  // WOTS+ chains
inline constexpr std::size_t kM = 34;       // message digest bytes
inline constexpr std::size_t kForsSigBytes = kK * (1 + kA) * kN;       // 3696
inline constexpr std::size_t kXmssSigBytes = (kHp + kLen) * kN;        // 608
inline constexpr std::size_t kSigBytes = kN + kForsSigBytes + kD * kXmssSigBytes;  // 17088
inline constexpr std::size_t kPkBytes = 2 * kN;
static_assert(kSigBytes == 17088);

enum AdrsType : u8 {
  kWotsHash = 0,
  kWotsPk = 1,
  kTree = 2,
  kForsTree = 3,
  kForsRoots = 4,
  kWotsPrf = 5,
  kForsPrf = 6,
};

// An address, kept only in the 22-byte compressed form that the SHA-2
// functions hash: layer (1), tree (8), type (1), then three 32-bit words
// (key pair; chain or tree height; hash or tree index).
struct Adrs {
  u8 c[22] = {};
  void set_layer(u32 layer) { c[0] = static_cast<u8>(layer); }
  void set_tree(u64 tree) { store_be64(c + 1, tree); }
  void set_type_and_clear(AdrsType t) {
    c[9] = t;
    std::memset(c + 10, 0, 12);
  }
  void set_keypair(u32 k) { store_be32(c + 10, k); }
  u32 keypair() const { return load_be32(c + 10); }
  void set_chain(u32 i) { store_be32(c + 14, i); }
  void set_tree_height(u32 z) { store_be32(c + 14, z); }
  void set_hash(u32 i) { store_be32(c + 18, i); }
  void set_tree_index(u32 i) { store_be32(c + 18, i); }
  u32 tree_index() const { return load_be32(c + 18); }
};

// F, H, T_l and PRF for one PK.seed. Every call starts from the SHA-256
// state that has already absorbed PK.seed and its zero padding. F and H fit
// one block each, so they are laid out by hand and compressed once. F, H and
// T_l only ever see public values here, so they take the unwiped path; PRF
// over SK.seed (the signer's) wipes.
class Hasher {
 public:
  explicit Hasher(const u8 pk_seed[kN]);
  void f(u8 out[kN], const Adrs& a, const u8 in[kN]) const;
  void h(u8 out[kN], const Adrs& a, const u8 left[kN], const u8 right[kN]) const;
  void t(u8 out[kN], const Adrs& a, const u8* in, std::size_t n) const;
  // Four F or four H at once, one per lane (outputs may be inputs).
  void f_x4(u8* const out[4], const Adrs* const a[4], const u8* const in[4]) const;
  void h_x4(u8* const out[4], const Adrs* const a[4], const u8* const left[4],
            const u8* const right[4]) const;
  // The same hash as F, over a secret seed.
  void prf(u8 out[kN], const Adrs& a, const u8 sk_seed[kN]) const;
  // Runs the chain from in through steps start .. start + steps - 1.
  void chain(u8 out[kN], const u8 in[kN], u32 start, u32 steps, Adrs& a) const;

 private:
  u32 seeded_[8];
};

// Algorithm base_2b of FIPS 205: out_len numbers of b bits, most significant first.
void base_2b(const u8* in, int b, int out_len, u32* out);

// The 35 WOTS+ digits of a 16-byte message: 32 message digits then 3 checksum digits.
void wots_digits(const u8 msg[kN], u32 digits[kLen]);

// H_msg for the pure form: M' = prefix (0x00, context length) || context || message.
void h_msg(u8 out[kM], const u8 r[kN], const u8 pk_seed[kN], const u8 pk_root[kN], View prefix,
           View context, View message);

// Splits a message digest into the FORS indices, the tree and the leaf index.
void split_digest(const u8 digest[kM], u32 fors_idx[kK], u64& tree, u32& leaf);

// The 35 chain tips of a WOTS+ signature over the given digits; a holds the
// WOTS_HASH address of the key pair. The chains run side by side.
void wots_tips(const Hasher& hs, u8 tips[kLen * kN], const u8* sig, const u32 digits[kLen],
               const Adrs& a);

// Climbs from a leaf (in node) to its tree's root along the authentication
// path. The address holds the type and the leaf's tree index on entry; the
// index's low bits say on which side each path node sits. Used for XMSS trees
// and for each FORS tree.
void root_from_auth(const Hasher& hs, u8 node[kN], const u8* auth, int height, Adrs& a);

// The FORS public key that a FORS signature stands for; a holds the tree and
// key pair of the FORS_TREE address.
void fors_pk_from_sig(const Hasher& hs, u8 out[kN], const u8* sig, const u32 idx[kK], Adrs& a);

// The root of one XMSS tree from its signature (WOTS+ part, then the path) over
// msg, a FORS key or a lower layer's root; a holds layer and tree. node may be msg.
void xmss_root_from_sig(const Hasher& hs, u8 node[kN], u32 leaf, const u8* sig, const u8 msg[kN],
                        Adrs& a);

}  // namespace corvane::slh
