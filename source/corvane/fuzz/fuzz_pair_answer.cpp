// Fuzzed pair2 bodies, re-tagged with the pairing's key so the field checks
// behind the tag are reached. The pairing is made once; a body that passes
// answers it, and the next input starts a fresh one.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/handshake_util.h"
#include "core/pairing.h"
#include "host_peer.h"

using namespace corvane;

namespace {
struct Setup {
  u8 e[32] = {1, 2, 3};
  corvane_host::Computer computer{e};
  std::string link;
  std::unique_ptr<Pairing> pairing;
  Bytes pair1, pair2;
  Secret<48> key;     // pair2's tag key
  Sha384 after_head;  // the tag's hash through prefix ‖ pair1 ‖ pair2's first 14,486 bytes

  void fresh() {
    Bytes words{'a', '\n', 'b', '\n', 'c'};
    pairing.reset();
    (void)pair_start(as_view(link), words, e, pairing, pair1);
  }
  Setup() {
    link = "https://p.example/#" + computer.new_code(2, 1, "https://rv.example", e);
    fresh();
    (void)computer.answer_pair1(pair1, "Studio", 1, e, pair2);
    derive_key(View(), View(computer.link_secret(), 32), labels::kPair2Key, key.data(), 48);
    after_head.update(pairing_prefix(computer.room_id().data(), computer.host_key().data()));
    after_head.update(pair1);
    after_head.update(View(pair2.data(), 14486));
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup s;
  if (!s.pairing || s.pairing->answered) s.fresh();
  // Mode 0: the fuzzer's bytes replace the real pair2 from offset 14486 on
  // (the fields after the ciphertext); mode 1: raw bytes, tag included.
  Bytes body;
  if (size && (data[0] & 1)) {
    body.assign(data + 1, data + size);
  } else {
    body.assign(s.pair2.begin(), s.pair2.begin() + 14486);
    if (size > 1) body.insert(body.end(), data + 1, data + size);
    u8 hash[48];
    Sha384 h = s.after_head;
    h.update(View(body.data() + 14486, body.size() - 14486));
    h.final(hash);
    body.resize(body.size() + 48);
    hmac_parts(s.key.data(), hash, body.data() + body.size() - 48);
  }
  Bytes before = s.pairing->transcript;
  Status st = pair_answer(*s.pairing, body);
  if (!st.ok() && (s.pairing->answered || s.pairing->transcript != before)) __builtin_trap();
  return 0;
}
