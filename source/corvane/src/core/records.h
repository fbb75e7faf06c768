// The record layer of a live session: both record keys and the sequence
// state of the five channel lanes. Records on every lane but mv must arrive
// in order; mv passes a 4096-wide window that opens a late record once.
#pragma once
#include "base/bytes.h"
#include "base/errors.h"
#include "core/object.h"
#include "core/replay_window.h"

namespace corvane {

class Records final : public Object {
 public:
  static constexpr Kind kKind = Kind::Records;
  static constexpr u32 kLanes = 5;
  static constexpr u32 kMoveLane = 2;  // mv, the one unordered lane
  static constexpr u8 kAllLanes = 0x1F;
  static constexpr std::size_t kHeader = 9;  // kind and sequence
  static constexpr std::size_t kTag = 16;
  static constexpr std::size_t kOverhead = kHeader + kTag;
  static constexpr std::size_t kMaxPayload = 16359;
  static constexpr std::size_t kMaxRecord = kMaxPayload + kOverhead;  // 16,384
  static constexpr u64 kWindow = ReplayWindow::kWidth;
  // Direction bytes: the device seals with 0 and opens with 1; the computer the other way.
  static constexpr u8 kFromDevice = 0;
  static constexpr u8 kFromComputer = 1;

  Records(const u8 send_key[32], const u8 recv_key[32], u8 send_dir, u8 recv_dir);
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
  ~Records() override;
  Kind kind() const override { return kKind; }

  // One payload into one record (payload + 25 bytes).
  Status seal(u32 channel, u32 kind, View payload, Bytes& record);

  // One record back into its payload. `dropped` is set for a late repeat or a
  // too-old mv record: then nothing was decrypted or changed.
  Status open(u32 channel, View record, Bytes& payload, u8& kind, bool& dropped);

  // Read-only views of the state, for tests.
  u64 send_counter(u32 lane) const { return send_[lane]; }
  u64 next(u32 lane) const { return windows_[lane].next(); }

 private:
  static void nonce(u8 out[12], u8 dir, u32 lane, const u8 seq_be[8]);

  u8 send_key_[32];
  u8 recv_key_[32];
  ReplayWindow windows_[kLanes];  // ordered lanes use only next()
  u8 recv_dir_;
  u8 accepted_ = kAllLanes;
  u64 send_[kLanes] = {};
  u8 send_dir_;

 public:
  // Test hook: puts a lane's counters where a long session would have them.
  void set_counters_for_test(u32 lane, u64 send, u64 next) {
    send_[lane] = send;
    windows_[lane].set_next(next);
  }
};

}  // namespace corvane
