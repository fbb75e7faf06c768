#include "core/reassembler.h"

#include <algorithm>
#include <cstring>

#include "core/rs16.h"

namespace corvane {

namespace {
constexpr u64 kSampleAge = 10000;   // ms a repair delay counts for
constexpr u64 kP75Cap = 600;        // ms, also the value with no interval known
constexpr u64 kDefaultBound = 500;  // ms, with no delay known and no wait run out
constexpr std::size_t kMaxRecords = 16;
constexpr std::size_t kMaxIntervals = 8;
constexpr u32 kMaxSkipRecords = 16;
constexpr std::size_t kMaxLossPairs = 64;
constexpr u64 kWindowLong = 999999;  // µs: a window closes after this much stream time
constexpr u64 kWindowLossy = 100000;  // µs: sooner when it saw a loss
constexpr i32 kMaxWait = 2147483647;
// A held shard's slot and its buffer's bookkeeping, above its bytes.
constexpr std::size_t kSlotCost = 96;

u64 since(u64 now, u64 then) { return now > then ? now - then : 0; }
// A sample taken at `time` still counts at `now` (time + 10,000 > now, without
// the sum wrapping for times at the top of the range).
bool recent(u64 time, u64 now) { return now < time || now - time < kSampleAge; }
u32 cap32(u64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(v); }
}  // namespace

Status parse_shard(View p, ShardHeader& h) {
  if (p.size < kPlainHeader) return Code::malformed;
  h.unit = load_be32(p.data);
  h.index = load_be16(p.data + 4);
  h.data_count = load_be16(p.data + 6);
  u8 flags = p[8];
  h.key = flags & 1;
  h.repair = (flags & 2) != 0;
  h.capture_us = load_be64(p.data + 9);
  if (!h.repair) {
    h.recovery_count = 0;
    h.unit_length = 0;
    if (h.data_count < 1 || h.data_count > kMaxPlainData) return Code::malformed;
    if (h.index >= h.data_count) return Code::malformed;
    h.bytes = p.from(kPlainHeader);
    return Ok;
  }
  if (p.size < kRepairHeader) return Code::malformed;
  h.recovery_count = load_be16(p.data + 17);
  h.unit_length = load_be32(p.data + 19);
  if (h.data_count < 1 || h.data_count > kMaxRepairData) return Code::malformed;
  if (h.recovery_count > kMaxRecovery) return Code::malformed;
  if (h.index >= h.total()) return Code::malformed;
  if (u64{h.unit_length} > u64{h.data_count} * kMaxShardUnitBytes) return Code::malformed;
  h.bytes = p.from(kRepairHeader);
  return Ok;
}

// ---- loss tracker

void LossTracker::close_current(u32 next) {
  expected_ += cur_.total;
  received_ += cur_.seen_count;
  if (cur_.seen_count < cur_.total) {
    // A run of missing shards starts before each seen index that follows a
    // gap, and after the last seen one when it is not the last index: counted
    // over what came, not over every index the unit announced.
    std::vector<u16>& at = cur_.seen_at;
    std::sort(at.begin(), at.end());
    u64 runs = 0;
    u32 after = 0;  // the first index past the previous seen one
    for (u16 j : at) {
      if (j > after) ++runs;
      after = u32{j} + 1;
    }
    if (after < cur_.total) ++runs;
    runs_ += runs;
    if (lossy_.size() < kMaxLossPairs) lossy_.emplace_back(cur_.id, cur_.total - cur_.seen_count);
  }
  // Units of which no shard came; only as many as the list still takes.
  for (u32 id = cur_.id + 1; id != next && lossy_.size() < kMaxLossPairs; ++id) lossy_.emplace_back(id, 0);
  through_ = next - 1;
}

void LossTracker::count(u32 unit, u16 index, u32 total, u64 capture_us) {
  if (has_current_ && unit == cur_.id) {
    if (index < cur_.total && !cur_.seen[index]) {
      cur_.seen.set(index);
      cur_.seen_at.push_back(index);
      ++cur_.seen_count;
    }
    return;
  }
  if (has_current_ && unit_older(unit, cur_.id)) {
    ++received_;
    return;
  }
  if (has_current_) close_current(unit);
  has_current_ = true;
  cur_.id = unit;
  cur_.total = total;
  cur_.seen.clear(total);
  cur_.seen.set(index);
  cur_.seen_at.assign(1, index);
  cur_.seen_count = 1;

  if (!window_open_) {
    window_open_ = true;
    window_start_ = capture_us;
    return;
  }
  bool close = capture_us < window_start_;
  if (!close) {
    u64 span = capture_us - window_start_;
    close = span > kWindowLong || (span >= kWindowLossy && !lossy_.empty());
  }
  if (!close) return;
  Bytes r(20 + 8 * lossy_.size());
  store_be32(r.data(), cap32(received_));
  store_be32(r.data() + 4, cap32(expected_ > received_ ? expected_ - received_ : 0));
  store_be32(r.data() + 8, cap32(rebuilt_));
  store_be32(r.data() + 12, cap32(runs_));
  store_be32(r.data() + 16, through_);
  for (std::size_t i = 0; i < lossy_.size(); ++i) {
    store_be32(r.data() + 20 + 8 * i, lossy_[i].first);
    store_be32(r.data() + 24 + 8 * i, lossy_[i].second);
  }
  report_.swap(r);
  due_ = true;
  lossy_.clear();
  expected_ = received_ = rebuilt_ = runs_ = 0;
  window_start_ = capture_us;
}

bool LossTracker::take(Bytes& report) {
  if (!due_) return false;
  due_ = false;
  report.swap(report_);
  report_.clear();
  return true;
}

// ---- reassembly

i32 Reassembler::push(View payload, u64 now, Bytes& au) {
  ShardHeader h;
  Status st = parse_shard(payload, h);
  if (!st.ok()) return st.rc();
  if (h.repair) tracker_.count(h.unit, h.index, h.total(), h.capture_us);

  if (has_expected_ && unit_older(h.unit, expected_)) {
    if (repair_wait_) measure_late(h.unit, h.index, now);
    return 0;
  }

  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p->id == h.unit; });
  // A shard costs its bytes and its slot; a unit also its index marks.
  const std::size_t cost = kSlotCost + h.bytes.size;
  if (it == pending_.end()) {
    if (pending_.size() >= kMaxPending) discard(pending_.begin());
    const std::size_t base = sizeof(Pending) + (std::size_t{h.total()} + 7) / 8;
    if (held_ + base + cost > kPendingBudget) return fail(Code::malformed);
    auto p = std::make_unique<Pending>();
    p->id = h.unit;
    p->repair = h.repair;
    p->key = h.key;
    p->capture_us = h.capture_us;
    p->unit_length = h.unit_length;
    p->first_arrival = now;
    p->data_count = h.data_count;
    p->total = h.total();
    p->have.clear(p->total);
    p->missing_data = h.data_count;
    p->held = base;
    held_ += base;
    pending_.push_back(std::move(p));
    it = pending_.end() - 1;
  }
  Pending& p = **it;
  if (p.data_count != h.data_count || p.total != h.total() || p.repair != h.repair ||
      (p.repair && p.unit_length != h.unit_length)) {
    discard(it);
    return fail(Code::malformed);
  }
  if (!p.have[h.index]) {
    // Over the budget the unit can never be held whole: it goes.
    if (held_ + cost > kPendingBudget) {
      discard(it);
      return fail(Code::malformed);
    }
    bool was_decodable = p.decodable();
    p.slots.push_back({h.index, Bytes(h.bytes.begin(), h.bytes.end())});
    p.have.set(h.index);
    p.held += cost;
    held_ += cost;
    p.received += payload.size;
    if (h.index < p.data_count) --p.missing_data;
    else ++p.recovery_received;
    if (repair_wait_ && !was_decodable && p.decodable()) {
      u64 t0 = now;
      if (earliest_newer(p.id, t0)) offer(since(now, t0), now);
    }
  }
  return release(now, au);
}

i32 Reassembler::next(u64 now, Bytes& au) { return release(now, au); }

Reassembler::PendingList::iterator Reassembler::discard(PendingList::iterator it) {
  held_ -= (*it)->held;
  return pending_.erase(it);
}

void Reassembler::set_lost(u64 now) {
  lost_ = true;
  if (repair_wait_ && !has_loss_time_) {
    has_loss_time_ = true;
    loss_time_ = now;
  }
}

void Reassembler::key_out(u64 now) {
  lost_ = false;
  if (repair_wait_ && has_loss_time_) {
    if (intervals_.size() >= kMaxIntervals) intervals_.pop_front();
    intervals_.push_back(since(now, loss_time_));
    has_loss_time_ = false;
  }
}

i32 Reassembler::release(u64 now, Bytes& au) {
  for (;;) {
    Pending* candidate = nullptr;
    Pending* oldest_key = nullptr;
    for (auto& up : pending_) {
      Pending* p = up.get();
      if (!p->decodable()) continue;
      if (!candidate || unit_older(p->id, candidate->id)) candidate = p;
      if (p->key && (!oldest_key || unit_older(p->id, oldest_key->id))) oldest_key = p;
    }
    if (!candidate) return 0;
    Pending* chosen = candidate;
    bool is_expected = has_expected_ && candidate->id == expected_;
    if (!is_expected && oldest_key) chosen = oldest_key;
    is_expected = has_expected_ && chosen->id == expected_;

    bool go = is_expected || chosen->key || lost_ || !repair_wait_ || !has_expected_ ||
              pending_.size() >= kMaxPending;
    if (!go) {
      u64 t0 = now;
      earliest_newer(expected_, t0);
      if (since(now, t0) < limit(now)) return 0;
      u64 ignored;
      if (!recent_max(now, ignored)) expired_ = true;
    }
    if (repair_wait_ && has_expected_) record_late(*chosen, now);

    // Out of the list; everything older goes with it.
    std::unique_ptr<Pending> unit;
    u32 id = chosen->id;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if ((*it)->id == id) {
        held_ -= (*it)->held;
        unit = std::move(*it);
        it = pending_.erase(it);
      } else if (unit_older((*it)->id, id)) {
        it = discard(it);
      } else {
        ++it;
      }
    }
    has_expected_ = true;
    expected_ = id + 1;
    if (unit->missing_data > 0) tracker_.rebuilt();

    Bytes bytes;
    if (!build(*unit, bytes).ok()) {
      set_lost(now);
      return fail(Code::malformed);
    }
    if (unit->key) {
      key_out(now);
    } else if (lost_) {
      continue;  // dropped until a key unit comes
    } else if (!is_expected) {
      set_lost(now);
      return fail(Code::lost);
    }
    au.resize(kAccessHeader + bytes.size());
    store_be32(au.data(), unit->id);
    au[4] = unit->key ? 1 : 0;
    au[5] = au[6] = au[7] = 0;
    store_be64(au.data() + 8, unit->capture_us);
    if (!bytes.empty()) std::memcpy(au.data() + kAccessHeader, bytes.data(), bytes.size());
    return 1;
  }
}

Status Reassembler::build(Pending& p, Bytes& out) const {
  const u32 k = p.data_count;
  std::vector<const Bytes*> data(k, nullptr);
  for (const Pending::Slot& s : p.slots)
    if (s.index < k) data[s.index] = &s.bytes;
  Bytes restored;
  std::size_t S = 0;
  if (p.repair && p.missing_data > 0) {
    // The work length is that of the lowest recovery shard that came.
    const Pending::Slot* first = nullptr;
    for (const Pending::Slot& s : p.slots)
      if (s.index >= k && (!first || s.index < first->index)) first = &s;
    if (!first) return Code::malformed;
    S = first->bytes.size();
    const u32 m = p.total - k;
    // Refused before anything is allocated: a decode far beyond what was sent.
    u32 span = 0;
    for (const Pending::Slot& s : p.slots)
      if (s.index >= k) span = std::max<u32>(span, s.index - k + 1u);
    const rs16::RestorePlan plan = rs16::plan_restore(k, m, span);
    if (plan.refused) return Code::malformed;
    const u64 allowed = std::min<u64>(kDecodeCap, std::max<u64>(kDecodeFloor, u64{kDecodeFactor} * p.received));
    if (rs16::restore_cost(plan, S) > allowed) return Code::malformed;
    const u64 arrived = p.received + u64{kRecordOverhead} * p.slots.size();
    if (rs16::restore_work(plan, S) > kWorkFactor * arrived) return Code::malformed;
    if (plan.copy) {
      // A lone data shard is any recovery shard; they must all be one length.
      for (const Pending::Slot& s : p.slots)
        if (s.index >= k && s.bytes.size() != S) return Code::malformed;
      restored.assign(first->bytes.begin(), first->bytes.end());
    } else {
      // Only the shards up to the last one that came take part (the high
      // rate spans all of them, under twice the data count).
      const u32 worked = plan.high ? m : span;
      std::vector<rs16::Shard> shards(k + worked);
      for (const Pending::Slot& s : p.slots)
        if (s.index < k + worked) shards[s.index] = {s.bytes.data(), s.bytes.size(), true};
      Status st =
          rs16::restore(k, worked, shards.data(), S, restored, plan.high ? rs16::Rate::high : rs16::Rate::low);
      if (!st.ok()) return st;
    }
  }
  // Each data shard as it came, or restored (missing, or longer than the work length).
  auto piece = [&](u32 i) {
    if (!restored.empty() && (!data[i] || data[i]->size() > S)) return View(restored.data() + std::size_t{i} * S, S);
    return data[i] ? View(*data[i]) : View();
  };
  std::size_t total = 0;
  for (u32 i = 0; i < k; ++i) total += piece(i).size;
  if (p.repair) {
    if (total < p.unit_length) return Code::malformed;
    total = p.unit_length;
  }
  out.resize(total);
  std::size_t at = 0;
  for (u32 i = 0; i < k && at < total; ++i) {
    View v = piece(i);
    std::size_t n = std::min(v.size, total - at);
    if (n) std::memcpy(out.data() + at, v.data, n);
    at += n;
  }
  return Ok;
}

// ---- repair wait

u64 Reassembler::p75() const {
  if (intervals_.empty()) return kP75Cap;
  std::vector<u64> v(intervals_.begin(), intervals_.end());
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  std::size_t idx = (3 * n + 3) / 4 - 1;
  return std::min(v[idx], kP75Cap);
}

bool Reassembler::recent_max(u64 now, u64& out) const {
  bool any = false;
  out = 0;
  for (const Sample& s : samples_)
    if (recent(s.time, now)) {
      out = any ? std::max(out, s.delay) : s.delay;
      any = true;
    }
  return any;
}

u64 Reassembler::limit(u64 now) const {
  u64 m;
  u64 bound = recent_max(now, m) ? m + m / 2 : (expired_ ? 0 : kDefaultBound);
  return std::min(p75(), bound);
}

// The earliest first arrival among the pending units newer than id.
bool Reassembler::earliest_newer(u32 id, u64& out) const {
  bool any = false;
  for (const auto& p : pending_)
    if (unit_older(id, p->id) && (!any || p->first_arrival < out)) {
      out = p->first_arrival;
      any = true;
    }
  return any;
}

u64 Reassembler::loss_shown(u32 id, u64 now) const {
  u64 t = now;
  earliest_newer(id, t);
  return t;
}

void Reassembler::offer(u64 delay, u64 now) {
  samples_.erase(std::remove_if(samples_.begin(), samples_.end(),
                                [&](const Sample& s) { return !recent(s.time, now); }),
                 samples_.end());
  if (delay <= p75()) samples_.push_back({now, delay});
  expired_ = false;
}

void Reassembler::push_record(LateRecord&& r) {
  if (records_.size() >= kMaxRecords) records_.pop_front();
  records_.push_back(std::move(r));
}

void Reassembler::record_late(const Pending& chosen, u64 now) {
  auto missing_of = [](const Pending& p) {
    std::vector<u16> v;
    for (u32 i = 0; i < p.data_count; ++i)
      if (!p.have[i]) v.push_back(static_cast<u16>(i));
    return v;
  };
  if (chosen.missing_data > 0) push_record({loss_shown(chosen.id, now), chosen.id, false, missing_of(chosen)});
  u32 gap = chosen.id - expected_;
  if (static_cast<i32>(gap) <= 0) return;
  u32 start = gap > kMaxSkipRecords ? chosen.id - kMaxSkipRecords : expected_;
  for (u32 s = start; s != chosen.id; ++s) {
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p->id == s; });
    if (it == pending_.end()) {
      push_record({loss_shown(s, now), s, true, {}});
    } else if ((*it)->missing_data > 0) {
      push_record({loss_shown(s, now), s, false, missing_of(**it)});
    }
  }
}

void Reassembler::measure_late(u32 unit, u16 index, u64 now) {
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->id != unit) continue;
    if (!it->whole && !std::binary_search(it->missing.begin(), it->missing.end(), index)) continue;
    u64 t = it->time;
    records_.erase(it);
    offer(since(now, t), now);
    return;
  }
}

i32 Reassembler::wait(u64 now) const {
  if (!repair_wait_ || !has_expected_) return 0;
  bool held = false;
  for (const auto& p : pending_)
    if (unit_older(expected_, p->id) && p->decodable()) held = true;
  if (!held) return 0;
  u64 t0 = now;
  earliest_newer(expected_, t0);
  // deadline - now with deadline = t0 + limit, kept from wrapping.
  const u64 lim = limit(now);
  const u64 ahead = since(t0, now), elapsed = since(now, t0);
  u64 left = ahead >= u64(kMaxWait) ? u64(kMaxWait) : ahead + (lim > elapsed ? lim - elapsed : 0);
  if (left < 1) left = 1;
  return left > u64(kMaxWait) ? kMaxWait : static_cast<i32>(left);
}

i32 Reassembler::repair(u64 now) const {
  if (!repair_wait_) return 0;
  u64 m;
  if (!recent_max(now, m)) return 0;
  return m > u64(kMaxWait) ? kMaxWait : static_cast<i32>(m);
}

}  // namespace corvane
