// SLH-DSA-SHA2-128f verification. The whole check is ~6,500 SHA-256
// compressions; each starts from a copy of the precomputed PK.seed state and
// nothing in the loops allocates. Everything hashed here is public (the key,
// the message, the signature), so none of it pays for wiping.
#include "crypto/slhdsa.h"

#include "crypto/slhdsa_core.h"

namespace corvane::slh {

namespace {

constexpr std::size_t kAdrsBytes = sizeof(Adrs{}.c);  // 22
constexpr std::size_t kSeedBlock = Sha256::kBlock;

// The one block of F (ADRS || 16 bytes) or H (ADRS || 32 bytes) after the
// PK.seed block: its padding and the bit length of both blocks.
void pad_tail(u8 b[64], std::size_t used) {
  b[used] = 0x80;
  std::memset(b + used + 1, 0, 56 - used - 1);
  store_be64(b + 56, (kSeedBlock + used) * 8);
}

// Truncates SHA-256 to its first 16 bytes by storing four of the eight state words big-endian.
void write_node(u8 out[kN], const u32 s[8]) {
  for (int i = 0; i < 4; ++i) store_be32(out + 4 * i, s[i]);
}

}  // namespace

// Pads the 16 seed bytes with 48 zeros to fill exactly one block. The methods are const and work
// on copies of seeded_, so one Hasher serves a whole verification.
Hasher::Hasher(const u8 pk_seed[kN]) {
  u8 block[Sha256::kBlock] = {};
  std::memcpy(block, pk_seed, kN);
  std::memcpy(seeded_, kSha256Init, sizeof seeded_);
  sha256_compress_public(seeded_, block, 1);
}

void Hasher::f(u8 out[kN], const Adrs& a, const u8 in[kN]) const {
  u8 b[64];
  std::memcpy(b, a.c, kAdrsBytes);
  std::memcpy(b + kAdrsBytes, in, kN);
  pad_tail(b, kAdrsBytes + kN);
  u32 s[8];
  std::memcpy(s, seeded_, sizeof s);
  sha256_compress_public(s, b, 1);
  write_node(out, s);
}

void Hasher::prf(u8 out[kN], const Adrs& a, const u8 sk_seed[kN]) const {
  u8 b[64];
  std::memcpy(b, a.c, kAdrsBytes);
  std::memcpy(b + kAdrsBytes, sk_seed, kN);
  pad_tail(b, kAdrsBytes + kN);
  u32 s[8];
  std::memcpy(s, seeded_, sizeof s);
  sha256_compress_secret(s, b, 1);
  write_node(out, s);
  wipe(b, sizeof b);
  wipe(s, sizeof s);
}

// Both children are copied into b before out is written, so out may be left or right;
// root_from_auth relies on this to climb in place.
void Hasher::h(u8 out[kN], const Adrs& a, const u8 left[kN], const u8 right[kN]) const {
  u8 b[64];
  std::memcpy(b, a.c, kAdrsBytes);
  std::memcpy(b + kAdrsBytes, left, kN);
  std::memcpy(b + kAdrsBytes + kN, right, kN);
  pad_tail(b, kAdrsBytes + 2 * kN);
  u32 s[8];
  std::memcpy(s, seeded_, sizeof s);
  sha256_compress_public(s, b, 1);
  write_node(out, s);
}

namespace {

// Reads kLanes laid-out blocks into lane order and compresses them from the
// seeded state; the first four words of each lane are its node.
void run_lanes(const u32 seeded[8], const u8 blocks[kLanes][64], u8* const out[kLanes]) {
  // Word index first, lane second: word i of all lanes lies side by side, as the batched
  // compression takes it.
  u32 w[16][kLanes];
  for (int i = 0; i < 16; ++i) {
    for (int l = 0; l < kLanes; ++l) w[i][l] = load_be32(blocks[l] + 4 * i);
  }
  u32 h[8][kLanes];
  for (int i = 0; i < 8; ++i) {
    for (int l = 0; l < kLanes; ++l) h[i][l] = seeded[i];
  }
  sha256_compress_x8(h, w);
  // Outputs are written only after every block has been loaded, which lets callers pass the same
  // buffers as input and output.
  for (int l = 0; l < kLanes; ++l) {
    for (int i = 0; i < 4; ++i) store_be32(out[l] + 4 * i, h[i][l]);
  }
}

}  // namespace

void Hasher::f_lanes(u8* const out[kLanes], const Adrs* const a[kLanes], const u8* const in[kLanes]) const {
  u8 b[kLanes][64];
  for (int l = 0; l < kLanes; ++l) {
    std::memcpy(b[l], a[l]->c, kAdrsBytes);
    std::memcpy(b[l] + kAdrsBytes, in[l], kN);
    pad_tail(b[l], kAdrsBytes + kN);
  }
  run_lanes(seeded_, b, out);
}

void Hasher::h_lanes(u8* const out[kLanes], const Adrs* const a[kLanes], const u8* const left[kLanes],
                  const u8* const right[kLanes]) const {
  u8 b[kLanes][64];
  for (int l = 0; l < kLanes; ++l) {
    std::memcpy(b[l], a[l]->c, kAdrsBytes);
    std::memcpy(b[l] + kAdrsBytes, left[l], kN);
    std::memcpy(b[l] + kAdrsBytes + kN, right[l], kN);
    pad_tail(b[l], kAdrsBytes + 2 * kN);
  }
  run_lanes(seeded_, b, out);
}

// For inputs too long for one block, such as 35 chain tips (560 bytes) or 33 FORS roots (528
// bytes). Passing kSeedBlock accounts for the 64 bytes already in the state, which the final
// length padding must include.
void Hasher::t(u8 out[kN], const Adrs& a, const u8* in, std::size_t n) const {
  Sha256Public s(seeded_, kSeedBlock);
  s.update(View(a.c, kAdrsBytes));
  s.update(View(in, n));
  u8 d[Sha256::kDigest];
  s.final(d);
  std::memcpy(out, d, kN);
}

void Hasher::chain(u8 out[kN], const u8 in[kN], u32 start, u32 steps, Adrs& a) const {
  // One block reused along the chain: only the hash index and the value change.
  u8 b[64];
  std::memcpy(b, a.c, kAdrsBytes);
  std::memcpy(b + kAdrsBytes, in, kN);
  pad_tail(b, kAdrsBytes + kN);
  for (u32 j = start; j < start + steps; ++j) {
    // Bytes 18 to 21 are the address's hash index. For start 12 and steps 3 the loop hashes with
    // indices 12, 13 and 14, and each result overwrites the input of the next round while the
    // padding stays valid.
    store_be32(b + 18, j);
    u32 s[8];
    std::memcpy(s, seeded_, sizeof s);
    sha256_compress_public(s, b, 1);
    write_node(b + kAdrsBytes, s);
  }
  // Leaves the caller's address at the last index used. With zero steps the address is untouched
  // and out is just a copy of in.
  if (steps) a.set_hash(start + steps - 1);
  std::memcpy(out, b + kAdrsBytes, kN);
}

void base_2b(const u8* in, int b, int out_len, u32* out) {
  u32 total = 0;
  int bits = 0;
  for (int i = 0; i < out_len; ++i) {
    while (bits < b) {
      // Old bits shifted out of the top of total are already consumed, so overflow is harmless.
      // With b = 6 and bytes AB CD, the first number is AB >> 2 = 42 with 2 bits left over; the
      // second takes those and 4 more bits to give 60.
      total = (total << 8) | *in++;
      bits += 8;
    }
    bits -= b;
    out[i] = (total >> bits) & ((u32{1} << b) - 1);
  }
}

void wots_digits(const u8 msg[kN], u32 digits[kLen]) {
  base_2b(msg, kLgW, kLen1, digits);
  // The checksum falls when a message digit rises, so a forger who advances a message chain would
  // have to run a checksum chain backwards. Its maximum is 32 * 15 = 480; shifted by 4 that is
  // 0x1E00, which fits 16 bits and yields the digits 1, 14, 0.
  u32 csum = 0;
  for (int i = 0; i < kLen1; ++i) csum += kW - 1 - digits[i];
  csum <<= 4;  // (8 - (len2 * lg_w) % 8) % 8
  u8 cb[2];
  store_be16(cb, static_cast<u16>(csum));
  base_2b(cb, kLgW, kLen2, digits + kLen1);
}

void h_msg(u8 out[kM], const u8 r[kN], const u8 pk_seed[kN], const u8 pk_root[kN], View prefix,
           View context, View message) {
  // Holds 16 + 16 + 32 + 4 = 68 bytes; the last four are the counter, rewritten for each MGF1
  // block.
  u8 seed[2 * kN + Sha256::kDigest + 4];
  Sha256Public s;
  s.update(View(r, kN));
  s.update(View(pk_seed, kN));
  s.update(View(pk_root, kN));
  s.update(prefix);
  s.update(context);
  s.update(message);
  std::memcpy(seed, r, kN);
  std::memcpy(seed + kN, pk_seed, kN);
  s.final(seed + 2 * kN);
  // MGF1-SHA-256 of R || PK.seed || inner digest, 34 bytes: two counter blocks.
  u8 d[Sha256::kDigest];
  for (u32 counter = 0; counter < 2; ++counter) {
    store_be32(seed + 2 * kN + Sha256::kDigest, counter);
    Sha256Public m;
    m.update(View(seed, sizeof seed));
    m.final(d);
    std::size_t at = counter * Sha256::kDigest;
    // The first block fills 32 bytes and the second supplies only the remaining 2.
    std::size_t n = kM - at < Sha256::kDigest ? kM - at : Sha256::kDigest;
    std::memcpy(out + at, d, n);
  }
}

void split_digest(const u8 digest[kM], u32 fors_idx[kK], u64& tree, u32& leaf) {
  constexpr std::size_t kMd = (kK * kA + 7) / 8;  // 25
  base_2b(digest, kA, kK, fors_idx);
  // The digest divides into 25 + 8 + 1 bytes. The 33 six-bit indices use 198 of the first 200
  // bits, the tree keeps the low 63 bits of the next eight bytes, and the leaf keeps the low 3
  // bits of the last.
  tree = load_be64(digest + kMd) & ((u64{1} << (kH - kH / kD)) - 1);
  leaf = digest[kMd + 8] & ((1u << (kH / kD)) - 1);
}

void root_from_auth(const Hasher& hs, u8 node[kN], const u8* auth, int height, Adrs& a) {
  u32 idx = a.tree_index();
  for (int k = 0; k < height; ++k) {
    a.set_tree_height(static_cast<u32>(k + 1));
    const bool right = idx & 1;
    idx >>= 1;
    // The address names the parent being computed, so height and index must be set before hashing.
    // From index 5 the node is a right child (parent 2), then a left child (parent 1), then a
    // right child (parent 0).
    a.set_tree_index(idx);
    if (right) {
      hs.h(node, a, auth + k * kN, node);
    } else {
      hs.h(node, a, node, auth + k * kN);
    }
  }
}

void wots_tips(const Hasher& hs, u8 tips[kLen * kN], const u8* sig, const u32 digits[kLen],
               const Adrs& a) {
  // Longest chains first, so the lanes run out of work close together.
  int order[kLen];
  // Only the first queued entries of order are filled. A chain whose digit is 15 needs no hashing
  // and is never queued.
  int queued = 0;
  for (u32 steps = kW - 1; steps > 0; --steps) {
    for (int i = 0; i < kLen; ++i) {
      if (kW - 1 - digits[i] == steps) order[queued++] = i;
    }
  }
  // Tips are advanced in place from the signature values, so chains with digit 15 are already
  // finished here.
  std::memcpy(tips, sig, kLen * kN);

  // A lane with chain -1 is idle and can take the next queued chain; step is the hash index it
  // will use next.
  struct Lane {
    int chain = -1;
    u32 step = 0;
    Adrs a;
  };
  Lane lane[kLanes];
  u8 spare[kLanes][kN] = {};
  int next = 0;
  for (;;) {
    int active = 0, last = 0;
    for (int l = 0; l < kLanes; ++l) {
      if (lane[l].chain < 0 && next < queued) {
        const int i = order[next++];
        lane[l].chain = i;
        lane[l].step = digits[i];
        lane[l].a = a;
        lane[l].a.set_chain(static_cast<u32>(i));
      }
      if (lane[l].chain >= 0) ++active, last = l;
    }
    if (active == 0) break;
    if (active <= 2 && next == queued) {
      // Two chains cost less one after the other than in a mostly idle
      // batch: finish the last ones on their own.
      for (Lane& ln : lane) {
        if (ln.chain < 0) continue;
        u8* v = tips + ln.chain * kN;
        hs.chain(v, v, ln.step, kW - 1 - ln.step, ln.a);
        ln.chain = -1;
      }
      // Every lane is idle now and the queue is empty, so the next pass finds nothing active and
      // leaves the loop.
      continue;
    }
    u8* io[kLanes];
    const Adrs* ad[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      if (lane[l].chain >= 0) {
        lane[l].a.set_hash(lane[l].step);
        io[l] = tips + lane[l].chain * kN;
        ad[l] = &lane[l].a;
      } else {
        // The batch always hashes all lanes, so an idle one gets a throwaway buffer and borrows a
        // live lane's address merely to have readable input.
        io[l] = spare[l];
        ad[l] = &lane[last].a;
      }
    }
    hs.f_lanes(io, ad, io);
    for (int l = 0; l < kLanes; ++l) {
      // The last hash index is 14, so a lane is released when step reaches 15. A chain starting at
      // digit 12 leaves after three batches.
      if (lane[l].chain >= 0 && ++lane[l].step == kW - 1) lane[l].chain = -1;
    }
  }
}

void fors_pk_from_sig(const Hasher& hs, u8 out[kN], const u8* sig, const u32 idx[kK], Adrs& a) {
  u8 roots[kK * kN];
  int i = 0;
  // kLanes trees at a time, each lane climbing its own path.
  for (; i + kLanes <= kK; i += kLanes) {
    Adrs la[kLanes];
    u8* node[kLanes];
    const Adrs* ad[kLanes];
    const u8* sk[kLanes];
    u32 at[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      const int t = i + l;
      la[l] = a;
      la[l].set_tree_height(0);
      // Leaves are numbered across all FORS trees, 64 to a tree: tree 2 with index 5 is leaf 133.
      // After six halvings the index is the tree number again, so every root has its own address.
      at[l] = (static_cast<u32>(t) << kA) + idx[t];
      la[l].set_tree_index(at[l]);
      node[l] = roots + t * kN;
      ad[l] = &la[l];
      // Each tree takes 7 * 16 = 112 signature bytes: the revealed secret value, then six path
      // nodes from the bottom up.
      sk[l] = sig + t * (kA + 1) * kN;
    }
    hs.f_lanes(node, ad, sk);
    for (int k = 0; k < kA; ++k) {
      const u8* left[kLanes];
      const u8* right[kLanes];
      for (int l = 0; l < kLanes; ++l) {
        const u8* auth = sk[l] + kN + k * kN;
        const bool is_right = at[l] & 1;
        at[l] >>= 1;
        la[l].set_tree_height(static_cast<u32>(k + 1));
        la[l].set_tree_index(at[l]);
        // node[l] points into roots, so each level overwrites the one below and the slot ends up
        // holding the tree's root.
        left[l] = is_right ? auth : node[l];
        right[l] = is_right ? node[l] : auth;
      }
      hs.h_lanes(node, ad, left, right);
    }
  }
  // Trees that do not fill a whole batch are climbed singly, with the same addresses and layout.
  for (; i < kK; ++i) {
    const u8* sk = sig + i * (kA + 1) * kN;
    a.set_tree_height(0);
    a.set_tree_index((static_cast<u32>(i) << kA) + idx[i]);
    u8* node = roots + i * kN;
    hs.f(node, a, sk);
    root_from_auth(hs, node, sk + kN, kA, a);
  }
  Adrs pk_adrs = a;
  pk_adrs.set_type_and_clear(kForsRoots);
  // Changing the type zeroes the key pair, so it is restored from a, where the height and index
  // setters left it intact.
  pk_adrs.set_keypair(a.keypair());
  hs.t(out, pk_adrs, roots, sizeof roots);
}

void xmss_root_from_sig(const Hasher& hs, u8 node[kN], u32 leaf, const u8* sig, const u8 msg[kN],
                        Adrs& a) {
  u32 digits[kLen];
  // Consumes msg completely before node is written, which is what allows the two to be the same
  // buffer.
  wots_digits(msg, digits);
  a.set_type_and_clear(kWotsHash);
  a.set_keypair(leaf);
  u8 tips[kLen * kN];
  wots_tips(hs, tips, sig, digits, a);
  Adrs pk_adrs = a;
  pk_adrs.set_type_and_clear(kWotsPk);
  pk_adrs.set_keypair(leaf);
  hs.t(node, pk_adrs, tips, sizeof tips);

  // Clears the key pair as well, since tree node addresses keep that word zero; the leaf then goes
  // in as the starting index for the climb.
  a.set_type_and_clear(kTree);
  a.set_tree_index(leaf);
  root_from_auth(hs, node, sig + kLen * kN, kHp, a);
}

}  // namespace corvane::slh

namespace corvane {

bool slh_dsa_sha2_128f_verify(View pk, View context, View message, View sig) {
  using namespace slh;
  // These checks come before any read: later offsets assume the exact sizes, and the context
  // length must fit the single byte in prefix.
  if (pk.size != kPkBytes || sig.size != kSigBytes || context.size > 255) return false;
  const u8* pk_seed = pk.data;
  const u8* pk_root = pk.data + kN;
  const u8 prefix[2] = {0, static_cast<u8>(context.size)};

  u8 digest[kM];
  h_msg(digest, sig.data, pk_seed, pk_root, View(prefix, 2), context, message);
  u32 fors_idx[kK];
  u64 tree;
  u32 leaf;
  split_digest(digest, fors_idx, tree, leaf);

  const Hasher hs(pk_seed);
  Adrs a;
  a.set_tree(tree);
  // Clears only the bytes after the type, so the tree set just before survives; the key pair has
  // to follow.
  a.set_type_and_clear(kForsTree);
  a.set_keypair(leaf);
  u8 node[kN];
  fors_pk_from_sig(hs, node, sig.data + kN, fors_idx, a);

  // The signature is 16 bytes of R, 3696 of FORS, then 22 layers of 608 bytes each.
  const u8* ht = sig.data + kN + kForsSigBytes;
  for (int layer = 0; layer < kD; ++layer) {
    Adrs la;
    la.set_layer(static_cast<u32>(layer));
    la.set_tree(tree);
    xmss_root_from_sig(hs, node, leaf, ht + layer * kXmssSigBytes, node, la);
    // The low three bits of the tree index select the leaf one layer up and the rest select its
    // tree: tree 29 gives leaf 5 in tree 3.
    leaf = static_cast<u32>(tree & ((1u << kHp) - 1));
    tree >>= kHp;
  }
  // Altered signature data raises no error along the way; it only leads to a different root, so
  // this comparison decides the result.
  return equal_ct(node, pk_root, kN);
}

// The digest is signed as an ordinary 48-byte message and the label goes in as the context, so a
// signature made under one label fails under another.
bool signature_check(const u8 host_key[32], const u8 digest[48], View signature, View context) {
  return slh_dsa_sha2_128f_verify(View(host_key, 32), context, View(digest, 48), signature);
}

}  // namespace corvane
