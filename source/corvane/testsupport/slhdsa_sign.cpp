// Signing builds every tree it needs from SK.seed; at these sizes (8-leaf
// XMSS trees, 64-leaf FORS trees) plain recursion is quick enough.
#include "slhdsa_sign.h"

#include "crypto/hmac.h"
#include "crypto/slhdsa_core.h"

namespace corvane_host {

using namespace corvane;
using namespace corvane::slh;

namespace {

// Borrows the secret seed and the hasher, so both must outlive it. The methods share one mutable
// address: the caller sets layer and tree, and each method overwrites the fields below them.
struct Signer {
  const u8* sk_seed;
  const Hasher& hs;

  void prf(u8 out[kN], const Adrs& a) const { hs.prf(out, a, sk_seed); }

  // Walks every chain its full kW - 1 steps from its derived secret, then compresses the ends into
  // one leaf. The caller must have set a's type and keypair; the keypair is set again on each copy
  // because changing the type clears it.
  void wots_pk(u8 out[kN], Adrs& a) const {
    Adrs sk_adrs = a;
    sk_adrs.set_type_and_clear(kWotsPrf);
    sk_adrs.set_keypair(a.keypair());
    u8 tips[kLen * kN];
    for (int i = 0; i < kLen; ++i) {
      u8 sk[kN];
      sk_adrs.set_chain(static_cast<u32>(i));
      prf(sk, sk_adrs);
      a.set_chain(static_cast<u32>(i));
      hs.chain(tips + i * kN, sk, 0, kW - 1, a);
      wipe(sk, kN);
    }
    Adrs pk_adrs = a;
    pk_adrs.set_type_and_clear(kWotsPk);
    pk_adrs.set_keypair(a.keypair());
    hs.t(out, pk_adrs, tips, sizeof tips);
  }

  // Node i at height z covers leaves i * 2^z up to (i + 1) * 2^z - 1, so i = 1, z = 2 covers
  // leaves 4 to 7.
  void xmss_node(u8 out[kN], u32 i, int z, Adrs& a) const {
    if (z == 0) {
      a.set_type_and_clear(kWotsHash);
      a.set_keypair(i);
      wots_pk(out, a);
      return;
    }
    u8 l[kN], r[kN];
    xmss_node(l, 2 * i, z - 1, a);
    xmss_node(r, 2 * i + 1, z - 1, a);
    // Set only after both children are built, since the recursion leaves its own type and indices
    // in a.
    a.set_type_and_clear(kTree);
    a.set_tree_height(static_cast<u32>(z));
    a.set_tree_index(i);
    hs.h(out, a, l, r);
  }

  void wots_sign(u8* sig, const u8 msg[kN], Adrs& a) const {
    u32 digits[kLen];
    wots_digits(msg, digits);
    Adrs sk_adrs = a;
    sk_adrs.set_type_and_clear(kWotsPrf);
    sk_adrs.set_keypair(a.keypair());
    for (int i = 0; i < kLen; ++i) {
      u8 sk[kN];
      sk_adrs.set_chain(static_cast<u32>(i));
      prf(sk, sk_adrs);
      a.set_chain(static_cast<u32>(i));
      // Stops after digits[i] steps, where wots_pk goes to the end; a digit of 0 puts the chain's
      // secret itself in the signature.
      hs.chain(sig + i * kN, sk, 0, digits[i], a);
      wipe(sk, kN);
    }
  }

  void xmss_sign(u8* sig, const u8 msg[kN], u32 idx, Adrs& a) const {
    for (int j = 0; j < kHp; ++j) {
      // The sibling at each height: idx = 5 gives nodes 4, 3 and 0 for j = 0, 1 and 2. They are
      // stored after the kLen chain values.
      u32 k = (idx >> j) ^ 1;
      xmss_node(sig + (kLen + j) * kN, k, j, a);
    }
    a.set_type_and_clear(kWotsHash);
    a.set_keypair(idx);
    wots_sign(sig, msg, a);
  }

  void fors_sk(u8 out[kN], u32 idx, const Adrs& a) const {
    Adrs sk_adrs = a;
    sk_adrs.set_type_and_clear(kForsPrf);
    sk_adrs.set_keypair(a.keypair());
    sk_adrs.set_tree_index(idx);
    prf(out, sk_adrs);
  }

  // Unlike xmss_node, this never sets the type, so a must arrive as kForsTree with its keypair
  // set.
  void fors_node(u8 out[kN], u32 i, int z, Adrs& a) const {
    if (z == 0) {
      u8 sk[kN];
      fors_sk(sk, i, a);
      a.set_tree_height(0);
      a.set_tree_index(i);
      hs.f(out, a, sk);
      wipe(sk, kN);
      return;
    }
    u8 l[kN], r[kN];
    fors_node(l, 2 * i, z - 1, a);
    fors_node(r, 2 * i + 1, z - 1, a);
    a.set_tree_height(static_cast<u32>(z));
    a.set_tree_index(i);
    hs.h(out, a, l, r);
  }

  void fors_sign(u8* sig, const u32 idx[kK], Adrs& a) const {
    for (int i = 0; i < kK; ++i) {
      u8* part = sig + i * (kA + 1) * kN;
      // Leaves are numbered across all the trees: with 64-leaf trees, index 5 in tree 2 is leaf
      // 133, and its sibling at height 1 is node 67. Each part holds the leaf's secret, then kA
      // siblings.
      const u32 base = static_cast<u32>(i) << kA;
      fors_sk(part, base + idx[i], a);
      for (int j = 0; j < kA; ++j) {
        u32 s = (idx[i] >> j) ^ 1;
        fors_node(part + (1 + j) * kN, (static_cast<u32>(i) << (kA - j)) + s, j, a);
      }
    }
  }
};

}  // namespace

void slh_keygen(const u8 seed[kSlhSeedBytes], u8 secret_key[kSlhSecretKeyBytes],
                u8 public_key[kSlhPublicKeyBytes]) {
  const u8* pk_seed = seed + 2 * kN;
  const Hasher hs(pk_seed);
  Signer s{seed, hs};
  Adrs a;
  // The public root is that of the single tree in the top layer, the only one key generation has
  // to build.
  a.set_layer(kD - 1);
  u8 root[kN];
  s.xmss_node(root, 0, kHp, a);
  std::memcpy(secret_key, seed, 3 * kN);
  std::memcpy(secret_key + 3 * kN, root, kN);
  std::memcpy(public_key, pk_seed, kN);
  std::memcpy(public_key + kN, root, kN);
}

bool slh_sign(View sk, View context, View message, const u8* addrnd,
              u8 signature[kSlhSignatureBytes]) {
  // Either refusal comes before anything is written to signature. The context limit lets its
  // length fit the one byte in prefix.
  if (sk.size != kSlhSecretKeyBytes || context.size > 255) return false;
  const u8* sk_seed = sk.data;
  const u8* sk_prf = sk.data + kN;
  const u8* pk_seed = sk.data + 2 * kN;
  const u8* pk_root = sk.data + 3 * kN;
  const u8 prefix[2] = {0, static_cast<u8>(context.size)};

  // R = PRF_msg(SK.prf, opt_rand, M'), the first n bytes of an HMAC-SHA-256.
  Bytes mac_in;
  append(mac_in, View(addrnd ? addrnd : pk_seed, kN));
  append(mac_in, View(prefix, 2));
  append(mac_in, context);
  append(mac_in, message);
  u8 mac[32];
  hmac_sha256(View(sk_prf, kN), mac_in, mac);
  u8* r = signature;
  std::memcpy(r, mac, kN);

  u8 digest[kM];
  h_msg(digest, r, pk_seed, pk_root, View(prefix, 2), context, message);
  u32 fors_idx[kK];
  u64 tree;
  u32 leaf;
  split_digest(digest, fors_idx, tree, leaf);

  const Hasher hs(pk_seed);
  Signer s{sk_seed, hs};
  Adrs a;
  a.set_tree(tree);
  a.set_type_and_clear(kForsTree);
  a.set_keypair(leaf);
  u8* fors = signature + kN;
  s.fors_sign(fors, fors_idx, a);
  u8 node[kN];
  // Recomputes the FORS public key from the signature just written, which spares rebuilding the
  // full trees. node then carries what the next layer signs.
  fors_pk_from_sig(hs, node, fors, fors_idx, a);

  u8* ht = fors + kForsSigBytes;
  for (int layer = 0; layer < kD; ++layer) {
    Adrs la;
    la.set_layer(static_cast<u32>(layer));
    la.set_tree(tree);
    u8* part = ht + layer * kXmssSigBytes;
    s.xmss_sign(part, node, leaf, la);
    // The top layer's root is not needed, as no layer above signs it.
    if (layer + 1 < kD) {
      Adrs ra;
      ra.set_layer(static_cast<u32>(layer));
      ra.set_tree(tree);
      xmss_root_from_sig(hs, node, leaf, part, node, ra);
    }
    // The low kHp bits of the tree index pick the leaf one layer up and the rest pick its tree:
    // tree 43 gives leaf 3 in tree 5.
    leaf = static_cast<u32>(tree & ((1u << kHp) - 1));
    tree >>= kHp;
  }
  wipe(mac, sizeof mac);
  wipe(mac_in);
  return true;
}

}  // namespace corvane_host
