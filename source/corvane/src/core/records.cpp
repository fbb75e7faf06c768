#include "core/records.h"

#include "crypto/aead.h"

namespace corvane {

Records::Records(const u8 send_key[32], const u8 recv_key[32], u8 send_dir, u8 recv_dir)
    : recv_dir_(recv_dir), send_dir_(send_dir) {
  std::memcpy(send_key_, send_key, 32);
  std::memcpy(recv_key_, recv_key, 32);
}

Records::~Records() {
  wipe(send_key_, sizeof send_key_);
  wipe(recv_key_, sizeof recv_key_);
}

void Records::nonce(u8 out[12], u8 dir, u32 lane, const u8 seq_be[8]) {
  out[0] = dir;
  out[1] = static_cast<u8>(lane);
  out[2] = 0;
  out[3] = 0;
  std::memcpy(out + 4, seq_be, 8);
}

Status Records::seal(u32 channel, u32 kind, View payload, Bytes& record) {
  if (kind > 255) return Code::malformed;
  if (channel >= kLanes) return Code::malformed;
  if (payload.size > kMaxPayload) return Code::too_large;
  const u64 seq = send_[channel];
  // The last sequence number is never used, so the receiver's next never wraps.
  if (seq == ~u64{0}) return Code::too_large;
  record.resize(payload.size + kOverhead);
  u8* r = record.data();
  r[0] = static_cast<u8>(kind);
  store_be64(r + 1, seq);
  u8 n[12];
  nonce(n, send_dir_, channel, r + 1);
  aead_seal(send_key_, n, View(r, kHeader), payload, r + kHeader, r + kHeader + payload.size);
  send_[channel] = seq + 1;
  return Ok;
}

Status Records::open(u32 channel, View record, Bytes& payload, u8& kind, bool& dropped) {
  dropped = false;
  if (channel >= kLanes) return Code::malformed;
  if (record.size == 0) return Code::malformed;
  if (record.size > kMaxRecord) return Code::too_large;
  if (record.size < kOverhead) return Code::malformed;
  if (!((accepted_ >> channel) & 1)) return Code::malformed;

  ReplayWindow& w = windows_[channel];
  const u64 s = load_be64(record.data + 1);
  if (channel != kMoveLane) {
    if (s != w.next()) return Code::replay;
  } else if (w.check(s) == ReplayWindow::Verdict::drop) {
    dropped = true;
    return Ok;
  }

  const std::size_t n = record.size - kOverhead;
  Bytes out(n);
  u8 nc[12];
  nonce(nc, recv_dir_, channel, record.data + 1);
  if (!aead_open(recv_key_, nc, record.sub(0, kHeader), record.sub(kHeader, n), record.data + kHeader + n,
                 out.data())) {
    return Code::decrypt;
  }
  // Accepting the last sequence number would wrap next to 0 and open the
  // whole window again. No sender seals it, so a record that carries it and
  // still opens is refused; one that does not open is "decrypt" like any other.
  if (s == ~u64{0}) return Code::replay;

  if (channel != kMoveLane) w.set_next(s + 1);
  else w.accept(s);
  kind = record.data[0];
  payload = std::move(out);
  return Ok;
}

}  // namespace corvane
