// The computer's side as exports of the test module, for the test computer page.
#include <cstring>
#include <string>

#include "core/pairing_link.h"
#include "core/records.h"
#include "wasm/registry.h"
#include "core/rendezvous_key.h"
#include "host_peer.h"
#include "wasm/export.h"

using namespace corvane;
using corvane_host::Computer;

namespace {
std::string text_of(const u8* p, u32 n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The last record keys made, kept so tests can look for them after a drop.
Bytes g_last_keys;

u32 computer_records(const corvane_host::Keys& k) {
  g_last_keys.assign(k.send_key.data(), k.send_key.data() + 32);
  g_last_keys.insert(g_last_keys.end(), k.receive_key.data(), k.receive_key.data() + 32);
  return registry().insert(std::make_unique<Records>(k.send_key.data(), k.receive_key.data(), 1, 0));
}

// Splits a list of origins written one per line.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::size_t g_last_device = 0;
}  // namespace

QX_EXPORT(qh_computer) i32 qh_computer(const u8* entropy) {
  return static_cast<i32>(registry().insert(std::make_unique<Computer>(entropy)));
}

// The pairing code text for a fresh link secret.
QX_EXPORT(qh_code)
i32 qh_code(u32 h, u32 mode, u32 expiry, const u8* origin, u32 origin_len, const u8* entropy) {
  Computer* c = registry().get<Computer>(h);
  if (!c) return fail(Code::order);
  std::string code = c->new_code(static_cast<u8>(mode), expiry, text_of(origin, origin_len), entropy);
  return produce(Bytes(code.begin(), code.end()));
}

// The computer's room id (16) and host key (32).
QX_EXPORT(qh_identity) i32 qh_identity(u32 h) {
  Computer* c = registry().get<Computer>(h);
  if (!c) return fail(Code::order);
  Bytes b;
  append(b, c->room_id());
  append(b, c->host_key());
  return produce(std::move(b));
}

QX_EXPORT(qh_pair2)
i32 qh_pair2(u32 h, const u8* pair1, u32 len, const u8* name, u32 name_len, u32 scope, const u8* entropy) {
  Computer* c = registry().get<Computer>(h);
  if (!c) return fail(Code::order);
  Bytes pair2;
  if (Status s = c->answer_pair1(View(pair1, len), text_of(name, name_len), static_cast<u8>(scope), entropy, pair2);
      !s.ok())
    return s.rc();
  return produce(std::move(pair2));
}

// Checks pair3; answers the computer's Records; the output holds the device's words.
QX_EXPORT(qh_pair3) i32 qh_pair3(u32 h, const u8* pair3, u32 len) {
  Computer* c = registry().get<Computer>(h);
  if (!c) return fail(Code::order);
  corvane_host::Keys keys;
  std::size_t index = 0;
  if (Status s = c->check_pair3(View(pair3, len), keys, index); !s.ok()) return s.rc();
  g_last_device = index;
  const std::string& words = c->devices()[index]->words;
  output().replace(Bytes(words.begin(), words.end()));
  return static_cast<i32>(computer_records(keys));
}

// flags: bit 0 rotate the static key, bit 1 add an entry of an unknown type.
QX_EXPORT(qh_welcome)
i32 qh_welcome(u32 h, const u8* hello, u32 len, const u8* name, u32 name_len, const u8* look, u32 look_len,
               const u8* origins, u32 origins_len, u32 scope, u32 flags, const u8* entropy) {
  Computer* c = registry().get<Computer>(h);
  if (!c) return fail(Code::order);
  corvane_host::WelcomeOptions opt;
  opt.name = text_of(name, name_len);
  opt.appearance = text_of(look, look_len);
  opt.origins = lines(text_of(origins, origins_len));
  opt.scope = static_cast<u8>(scope);
  opt.rotate = flags & 1;
  opt.extra_unknown_entry = flags & 2;
  Bytes welcome;
  corvane_host::Keys keys;
  std::size_t index = 0;
  if (Status s = c->answer_hello(View(hello, len), opt, entropy, welcome, keys, index); !s.ok()) return s.rc();
  g_last_device = index;
  output().replace(std::move(welcome));
  return static_cast<i32>(computer_records(keys));
}

// The device the last pairing or welcome was with.
QX_EXPORT(qh_last_device) i32 qh_last_device() { return static_cast<i32>(g_last_device); }

QX_EXPORT(qh_revoke) i32 qh_revoke(u32 h, u32 device) {
  Computer* c = registry().get<Computer>(h);
  if (!c || device >= c->devices().size()) return fail(Code::order);
  c->devices()[device]->revoked = true;
  return 0;
}

// Who a knock is from: 0 the current pairing code, 1 + i device i. The
// answer's Rendezvous handle seals and opens the signalling from then on.
QX_EXPORT(qh_knock) i32 qh_knock(u32 h, const u8* knock, u32 len) {
  Computer* c = registry().get<Computer>(h);
  if (!c) return fail(Code::order);
  int who = 0;
  if (Status s = c->open_knock(View(knock, len), who); !s.ok()) return s.rc();
  auto rv = std::make_unique<Rendezvous>();
  if (who < 0)
    derive_link_rendezvous(c->link_secret(), *rv);
  else
    derive_device_rendezvous(c->devices()[who]->k_dev.data(), *rv);
  g_last_device = who < 0 ? 0 : static_cast<std::size_t>(who);
  u32 handle = registry().insert(std::move(rv));
  u8 out[8];
  store_be32(out, static_cast<u32>(who + 1));
  store_be32(out + 4, handle);
  return produce(Bytes(out, out + 8));
}

// Secrets the device also holds, for tests that check they are wiped there.
QX_EXPORT(qh_secret) i32 qh_secret(u32 h, u32 which, u32 device) {
  Computer* c = registry().get<Computer>(h);
  if (!c) return fail(Code::order);
  switch (which) {
    case 0: return produce(Bytes(c->link_secret(), c->link_secret() + 32));
    case 1:
      if (device >= c->devices().size()) return fail(Code::order);
      return produce(Bytes(c->devices()[device]->k_dev.data(), c->devices()[device]->k_dev.data() + 32));
    case 2: return produce(Bytes(g_last_keys));
    default: return fail(Code::malformed);
  }
}
