// Welcomes with fuzzed fields and a fuzzed extension list, sealed and tagged
// by the computer's side so the checks behind the MAC are reached; or raw
// bytes for the shape checks. Every refusal leaves no record keys behind.
#include <cstdint>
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
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup s;
  if (size < 3) return 0;
  std::unique_ptr<Session> session;
  u8 e[32] = {data[0]};
  if (!session_start(s.blob, e, session).ok()) __builtin_trap();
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
    opt.list_override = Bytes(data + at, data + size);
    corvane_host::Keys keys;
    std::size_t index;
    if (!s.computer.answer_hello(session->hello, opt, e, welcome, keys, index).ok()) return 0;
  }
  WelcomeResult r;
  Status st = session_welcome(*session, welcome, r);
  if (!st.ok() && r.changed) __builtin_trap();
  return 0;
}
