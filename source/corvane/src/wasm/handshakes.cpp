// Exports of the pairing and session handshakes, the host blob and the
// rendezvous key.
#include <string>

#include "core/host_blob.h"
#include "core/labels.h"
#include "core/pairing.h"
#include "core/pairing_link.h"
#include "core/records.h"
#include "wasm/registry.h"
#include "core/rendezvous_key.h"
#include "core/session.h"
#include "wasm/export.h"
#include "wasm/handshakes.h"
#include "wasm/json.h"

using namespace corvane;

namespace {
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Both handshakes end here, so a confirmed pairing and a welcomed session get their Records built
// alike, with the send key first. The handle returned is the one qx_seal and qx_open take.
u32 new_records(const u8* send_key, const u8* receive_key) {
  return registry().insert(std::make_unique<Records>(send_key, receive_key, 0, 1));
}
}  // namespace

// Two results leave at once: the pairing's handle as the return value and the pair1 message in the
// output buffer. A failed start registers nothing, so there is no handle to drop. The entropy
// pointer comes without a length, so the caller must supply as many bytes as pair_start reads.
QX_EXPORT(qx_pair_start)
i32 qx_pair_start(const u8* link, u32 link_len, const u8* words, u32 words_len, const u8* entropy) {
  std::unique_ptr<Pairing> p;
  Bytes pair1;
  if (Status s = pair_start(View(link, link_len), View(words, words_len), entropy, p, pair1); !s.ok())
    return s.rc();
  u32 handle = registry().insert(std::move(p));
  return produce(std::move(pair1), static_cast<i32>(handle));
}

// The pairing stays registered under its handle, because qx_pair_confirm needs it there. What
// lands in the output is the offer for a person to judge, not a message for the peer.
QX_EXPORT(qx_pair_answer) i32 qx_pair_answer(u32 handle, const u8* pair2, u32 len) {
  Pairing* p = registry().get<Pairing>(handle);
  if (!p) return fail(Code::order);
  if (Status s = pair_answer(*p, View(pair2, len)); !s.ok()) return s.rc();
  return produce(text_bytes(pairing_offer_json(*p)));
}

// Consumes the pairing and leaves two objects behind. The old number now names the PairedHost, and
// the returned number names the new Records. If the pairing was 3 and the last handle given out, 3
// becomes the host and 4 is returned. A handle of another kind is left as it was and answers
// order.
QX_EXPORT(qx_pair_confirm) i32 qx_pair_confirm(u32 handle) {
  std::unique_ptr<Pairing> p = registry().take<Pairing>(handle);
  if (!p || !p->answered) return fail(Code::order);  // an unanswered pairing is gone now
  PairResult r;
  pair_confirm(*p, r);
  p.reset();
  // put_back keeps the caller's number valid, where insert would give the host a fresh one that
  // this call has no room to report.
  registry().put_back(handle, std::move(r.host));
  output().replace(std::move(r.pair3));
  return static_cast<i32>(new_records(r.send_key.data(), r.receive_key.data()));
}

// Works on the pairing's old number once qx_pair_confirm has run; before that the number still
// names a Pairing and the answer is order. The host stays registered, so the blob can be written
// again.
QX_EXPORT(qx_pair_host) i32 qx_pair_host(u32 handle) {
  PairedHost* host = registry().get<PairedHost>(handle);
  if (!host) return fail(Code::order);
  Bytes blob;
  if (Status s = write_host_blob(host->computer, blob); !s.ok()) return s.rc();
  return produce(std::move(blob));
}

QX_EXPORT(qx_host_info) i32 qx_host_info(const u8* blob, u32 len) {
  StoredComputer c;
  if (Status s = parse_host_blob(View(blob, len), c); !s.ok()) return s.rc();
  return produce(text_bytes(host_info_json(c)));
}

// Starts from the stored k_dev, while qx_link_rendezvous starts from a link's secret. Either
// handle serves the knock, seal and open exports below.
QX_EXPORT(qx_host_rendezvous) i32 qx_host_rendezvous(const u8* blob, u32 len) {
  StoredComputer c;
  if (Status s = parse_host_blob(View(blob, len), c); !s.ok()) return s.rc();
  auto rv = std::make_unique<Rendezvous>();
  derive_device_rendezvous(c.k_dev.data(), *rv);
  return static_cast<i32>(registry().insert(std::move(rv)));
}

QX_EXPORT(qx_link_rendezvous) i32 qx_link_rendezvous(const u8* link, u32 len) {
  View text(link, len);
  // Text that is not UTF-8 is answered as malformed before parse_link sees it.
  if (!is_utf8(text)) return fail(Code::malformed);
  PairingLink parsed;
  if (Status s = parse_link(text, parsed); !s.ok()) return s.rc();
  auto rv = std::make_unique<Rendezvous>();
  derive_link_rendezvous(parsed.link_secret.data(), *rv);
  return static_cast<i32>(registry().insert(std::move(rv)));
}

QX_EXPORT(qx_session_start) i32 qx_session_start(const u8* blob, u32 len, const u8* entropy) {
  std::unique_ptr<Session> s;
  if (Status st = session_start(View(blob, len), entropy, s); !st.ok()) return st.rc();
  // A copy, because replace moves its argument away and the session keeps its own hello.
  Bytes hello = s->hello;
  output().replace(std::move(hello));
  return static_cast<i32>(registry().insert(std::move(s)));
}

// Takes the session out of the registry first, so each session gets one welcome and a failed one
// means starting over. On success the Records handle is returned and the JSON is in the output.
QX_EXPORT(qx_session_welcome) i32 qx_session_welcome(u32 handle, const u8* welcome, u32 len) {
  std::unique_ptr<Session> s = registry().take<Session>(handle);
  if (!s) return fail(Code::order);
  WelcomeResult r;
  Status st = session_welcome(*s, View(welcome, len), r);
  s.reset();  // used up whatever the outcome
  if (!st.ok()) return st.rc();
  std::string host = "null";
  // A changed host is registered before the Records and reaches the caller only through the JSON.
  // If the last handle was 5, the host is 6 and the Records 7; with no change, host is null and
  // the Records are 6.
  if (r.changed) host = std::to_string(registry().insert(std::move(r.changed)));
  std::string answer = "{\"hostName\":" + json_string(as_view(r.host_name)) + ",\"scope\":\"" +
                       scope_word(r.scope) + "\",\"appearance\":" + json_string(as_view(r.appearance)) +
                       ",\"host\":" + host + "}";
  output().replace(text_bytes(answer));
  return static_cast<i32>(new_records(r.send_key.data(), r.receive_key.data()));
}

// A knock is an ordinary seal over the fixed kKnock label, so only the handle and entropy vary.
QX_EXPORT(qx_rv_knock) i32 qx_rv_knock(u32 handle, const u8* entropy) {
  Rendezvous* rv = registry().get<Rendezvous>(handle);
  if (!rv) return fail(Code::order);
  return produce(rendezvous_seal(*rv, labels::view(labels::kKnock), entropy));
}

QX_EXPORT(qx_rv_seal) i32 qx_rv_seal(u32 handle, const u8* bytes, u32 len, const u8* entropy) {
  Rendezvous* rv = registry().get<Rendezvous>(handle);
  if (!rv) return fail(Code::order);
  return produce(rendezvous_seal(*rv, View(bytes, len), entropy));
}

QX_EXPORT(qx_rv_open) i32 qx_rv_open(u32 handle, const u8* sealed, u32 len) {
  Rendezvous* rv = registry().get<Rendezvous>(handle);
  if (!rv) return fail(Code::order);
  Bytes plain;
  if (Status s = rendezvous_open(*rv, View(sealed, len), plain); !s.ok()) return s.rc();
  return produce(std::move(plain));
}
