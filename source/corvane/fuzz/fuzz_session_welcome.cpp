// Welcomes with fuzzed fields and a fuzzed extension list, sealed and tagged
// by the computer's side so the checks behind the MAC are reached; or raw
// bytes for the shape checks. The key agreement is done once per process: every
// input is checked on the same valid transcript state (the session, its hello
// and the shared secret of one real welcome's ciphertext), so the fuzzer spends
// its time in the parsing and the checks. Every refusal leaves no record keys
// behind; the whole path, key agreement included, runs now and then.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/pairing.h"
#include "core/pairing_link.h"
#include "core/session.h"
#include "host_peer.h"

using namespace corvane;

namespace {
struct Setup {
  u8 e[32] = {9, 8, 7};
  corvane_host::Computer computer{e};
  Bytes blob;
  std::unique_ptr<Session> session;
  Bytes head;  // 0x12, the ciphertext and its random bytes of one real welcome
  Secret<hybrid::kShared> shared;
  Secret<160> ikm;
  Sha384 after_head;  // the transcript through the head
  Setup() {
    std::string link = "https://p.example/#" + computer.new_code(0, 1, "", e);
    std::unique_ptr<Pairing> p;
    Bytes pair1, pair2;
    (void)pair_start(as_view(link), Bytes{'\n', '\n'}, e, p, pair1);
    (void)computer.answer_pair1(pair1, "Studio", 1, e, pair2);
    (void)pair_answer(*p, pair2);
    PairResult r;
    pair_confirm(*p, r);
    corvane_host::Keys keys;
    std::size_t index;
    (void)computer.check_pair3(r.pair3, keys, index);
    (void)write_host_blob(r.host->computer, blob);

    if (!session_start(blob, e, session).ok()) __builtin_trap();
    Bytes welcome;
    if (!computer.answer_hello(session->hello, {}, e, welcome, keys, index).ok()) __builtin_trap();
    WelcomeShape shape;
    if (!welcome_shared(*session, welcome, shape, shared).ok()) __builtin_trap();
    head.assign(welcome.begin(), welcome.begin() + 1 + hybrid::kCiphertext + 32);
    std::memcpy(ikm.data(), shared.data(), 64);
    std::memcpy(ikm.data() + 64, session->hello_shared.data(), 64);
    std::memcpy(ikm.data() + 128, session->computer.k_dev.data(), 32);
    after_head = session->transcript;
    after_head.update(head);
  }
};

void check(const Session& s, View welcome, const Secret<hybrid::kShared>& shared) {
  WelcomeShape shape;
  if (!read_welcome_shape(welcome, shape).ok()) return;
  WelcomeResult r;
  Status st = welcome_checks(s, welcome, shape, shared, r);
  if (!st.ok() && r.changed) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup s;
  if (size < 3) return 0;
  Bytes welcome;
  if (data[0] & 1) {
    welcome.assign(data + 1, data + size);
  } else {
    corvane_host::WelcomeOptions opt;
    std::size_t n = data[1] % 70, a = data[2] % 40;
    std::size_t at = 3;
    auto take = [&](std::size_t k) {
      std::string t;
      for (; k && at < size; --k) t += static_cast<char>(data[at++]);
      return t;
    };
    opt.name = take(n);
    opt.appearance = take(a);
    opt.scope = at < size ? data[at++] % 3 : 1;
    Bytes list(data + at, data + size);
    welcome = s.head;
    corvane_host::Keys keys;
    corvane_host::finish_welcome(s.after_head, s.ikm, opt, list, welcome, keys);
  }
  check(*s.session, welcome, s.shared);
  // The whole welcome, its key agreement included, on inputs marked A5 5A.
  if (data[1] == 0xA5 && data[2] == 0x5A) {
    WelcomeResult r;
    Status st = session_welcome(*s.session, welcome, r);
    if (!st.ok() && r.changed) __builtin_trap();
  }
  return 0;
}
