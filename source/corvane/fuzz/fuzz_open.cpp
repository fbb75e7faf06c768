// Drives qx_open with sequences of seals, opens, replays, mutations and
// forged sequence numbers, and checks that a record never opens twice, that
// what opens is what was sealed, and that a refused open changes nothing.
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "core/records.h"
#include "crypto/aead.h"
#include "records_host.h"
#include "wasm/interface.h"
#include "wasm/records.h"
#include "wasm/registry.h"

using namespace corvane;

namespace {

struct Reader {
  const u8* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  u8 byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  u64 u64be() {
    u64 v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  Bytes take(std::size_t len) {
    len = len < n ? len : n;
    Bytes b(p, p + len);
    p += len;
    n -= len;
    return b;
  }
};

struct Sealed {
  u32 lane;
  u8 kind;
  Bytes payload;
  Bytes record;
};

#define CHECK(c)        \
  do {                  \
    if (!(c)) abort(); \
  } while (0)

Bytes out_bytes() { return Bytes(qx_out_ptr(), qx_out_ptr() + qx_out_len()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  Reader in{data, size};
  u8 keys[64], swapped[64];
  for (int i = 0; i < 64; ++i) keys[i] = static_cast<u8>(i * 37 + 11);
  std::memcpy(swapped, keys + 32, 32);
  std::memcpy(swapped + 32, keys, 32);
  const u32 dev = static_cast<u32>(qh_records(keys, 64, 0));
  const u32 comp = static_cast<u32>(qh_records(swapped, 64, 1));
  Records& rx = *registry().get<Records>(dev);

  std::vector<Sealed> sealed;
  std::set<std::pair<u32, u64>> opened;  // (lane, sequence) that opened once
  u64 ordered_opens[Records::kLanes] = {};

  // Opens one record on a lane and checks everything the outcome implies.
  auto try_open = [&](u32 lane, const Bytes& rec, const Sealed* original) {
    Bytes before = out_bytes();
    u64 next_before = lane < Records::kLanes ? rx.next(lane) : 0;
    i32 rc = qx_open(dev, lane, rec.data(), static_cast<u32>(rec.size()));
    if (rc < 0) {
      Code c = code_of(rc);
      CHECK(c == Code::malformed || c == Code::too_large || c == Code::replay || c == Code::decrypt);
      CHECK(out_bytes() == before);
      if (lane < Records::kLanes) CHECK(rx.next(lane) == next_before);
      return;
    }
    CHECK(rc <= 255 && lane < Records::kLanes && rec.size() >= 25);
    const u64 seq = load_be64(rec.data() + 1);
    Bytes got = out_bytes();
    if (rc == 0) {
      // Nothing here seals kind 0, so 0 is a dropped mv record: a late one
      // already seen or more than 4096 behind, with the lane untouched.
      CHECK(lane == Records::kMoveLane && got.empty() && rx.next(lane) == next_before && seq < next_before);
      CHECK(next_before - seq > Records::kWindow || opened.count({lane, seq}));
      return;
    }
    // Only what the computer sealed opens, and exactly as sealed.
    CHECK(original != nullptr);
    CHECK(original->lane == lane && original->record == rec);
    CHECK(rc == original->kind && got == original->payload);
    CHECK(opened.insert({lane, seq}).second);  // never twice
    if (lane != Records::kMoveLane) {
      CHECK(seq == ordered_opens[lane]);
      ++ordered_opens[lane];
      CHECK(rx.next(lane) == ordered_opens[lane]);
    } else {
      CHECK(rx.next(lane) == (seq >= next_before ? seq + 1 : next_before));
    }
  };

  while (!in.empty()) {
    u8 op = in.byte();
    u32 lane = op >> 5 & 7;  // 5..7 are invalid channels on purpose
    switch (op & 7) {
      case 0:
      case 1: {  // the computer seals
        if (lane >= Records::kLanes) break;
        u8 kind = in.byte();
        if (kind == 0) kind = 1;  // a kind-0 result would read like a dropped record
        Bytes payload = in.take(in.byte() * 9);
        if (qx_seal(comp, lane, kind, payload.data(), static_cast<u32>(payload.size())) == 0) {
          sealed.push_back({lane, kind, std::move(payload), out_bytes()});
        }
        break;
      }
      case 2:
      case 3: {  // deliver a sealed record, possibly on another lane, possibly again
        if (sealed.empty()) break;
        const Sealed& s = sealed[in.byte() % sealed.size()];
        try_open(lane, s.record, s.lane == lane ? &s : nullptr);
        break;
      }
      case 4: {  // deliver a record with one byte altered
        if (sealed.empty()) break;
        const Sealed& s = sealed[in.byte() % sealed.size()];
        Bytes r = s.record;
        std::size_t at = (std::size_t{in.byte()} << 8 | in.byte()) % r.size();
        u8 x = in.byte();
        r[at] ^= x ? x : 1;
        try_open(s.lane, r, nullptr);
        break;
      }
      case 5: {  // a forged sequence number on the computer's real key
        if (lane >= Records::kLanes) break;
        // Near the lane's next, near the top of the range, or anywhere.
        u8 mode = in.byte();
        u64 near = (u64{in.byte()} << 8) | in.byte();
        u64 seq = mode % 4 == 0   ? in.u64be()
                  : mode % 4 == 1 ? rx.next(lane) + near
                  : mode % 4 == 2 ? rx.next(lane) - near
                                  : ~u64{0} - (near & 0xff);
        Bytes payload = in.take(in.byte());
        Bytes r(payload.size() + 25);
        r[0] = 3;
        store_be64(r.data() + 1, seq);
        u8 nonce[12] = {Records::kFromComputer, static_cast<u8>(lane), 0, 0};
        store_be64(nonce + 4, seq);
        aead_seal(keys + 32, nonce, View(r.data(), 9), payload, r.data() + 9, r.data() + 9 + payload.size());
        sealed.push_back({lane, 3, payload, r});
        try_open(lane, r, &sealed.back());
        break;
      }
      case 6: {  // raw bytes as a record
        Bytes r = in.take((std::size_t{in.byte()} << 7) + in.byte());
        try_open(lane, r, nullptr);
        break;
      }
      case 7: {  // the device's own record offered back to it
        Bytes payload = in.take(in.byte());
        if (lane < Records::kLanes && qx_seal(dev, lane, 1, payload.data(), static_cast<u32>(payload.size())) == 0) {
          try_open(lane, out_bytes(), nullptr);
        }
        break;
      }
    }
    if (sealed.size() > 512) sealed.erase(sealed.begin(), sealed.begin() + 256);
  }
  qx_drop(dev);
  qx_drop(comp);
  return 0;
}
