/*
 * Turns an Annex B access unit into length-prefixed form in two walks over the same bytes. The
 * first walk picks out the parameter sets and adds up the output size, the second writes the
 * remaining NAL units. In between, the sets are compared with the pair kept from earlier units. A
 * configuration goes in front only when this unit changed that pair and both sets are present.
 */
#include "core/avc.h"

#include "core/reassembler.h"

namespace corvane {

static_assert(AvcConverter::kMaxUnit == kMaxUnitBytes, "the converter takes what the reassembler gives");

bool AnnexB::next(View& nal) {
  const u8* d = unit_.data;
  const std::size_t n = unit_.size;
  // Start codes: a 00 00 01 anywhere, scanning on behind each one.
  auto find = [&](std::size_t from) {
    // The test on n comes first because n - 3 would wrap to a huge value for shorter input.
    for (std::size_t i = from; n >= 3 && i <= n - 3; ++i)
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
    return n;
  };
  if (!started_) {
    started_ = true;
    code_ = find(0);
  }
  while (code_ < n) {
    std::size_t begin = code_ + 3;
    // The next start code is kept in code_, so the following call resumes there without a rescan.
    // In 00 00 01 67 00 00 00 01 it is found at offset 5, and the trim then drops the zero at 4,
    // leaving the single byte 67.
    code_ = find(begin);
    std::size_t end = code_;
    // Cuts the leading zero of a 4-byte start code and any trailing zeros.
    while (end > begin && d[end - 1] == 0) --end;
    if (end > begin) {
      nal = unit_.sub(begin, end - begin);
      return true;
    }
  }
  return false;
}

std::vector<View> split_annexb(View unit) {
  std::vector<View> nals;
  AnnexB scan(unit);
  for (View nal; scan.next(nal);) nals.push_back(nal);
  return nals;
}

std::string avc_codec(View sps) {
  static const char* digits = "0123456789ABCDEF";
  std::string s = "avc1.";
  // Starts at 1 to skip the NAL header byte: 67 42 C0 1E gives avc1.42C01E.
  for (std::size_t i = 1; i <= 3; ++i) {
    s += digits[sps[i] >> 4];
    s += digits[sps[i] & 15];
  }
  return s;
}

Bytes avc_record(View sps, View pps) {
  // 11 is the 8 bytes ahead of the SPS plus the 3 ahead of the PPS.
  Bytes r(11 + sps.size + pps.size);
  u8* w = r.data();
  w[0] = 1;
  w[1] = sps[1];
  w[2] = sps[2];
  w[3] = sps[3];
  w[4] = 0xFF;  // 4-byte NAL lengths
  w[5] = 0xE1;  // one SPS
  store_be16(w + 6, static_cast<u16>(sps.size));
  std::memcpy(w + 8, sps.data, sps.size);
  w += 8 + sps.size;
  w[0] = 1;  // one PPS
  store_be16(w + 1, static_cast<u16>(pps.size));
  if (pps.size) std::memcpy(w + 3, pps.data, pps.size);
  return r;
}

namespace {
bool same(const Bytes& kept, View v) {
  return kept.size() == v.size && (v.size == 0 || std::memcmp(kept.data(), v.data, v.size) == 0);
}
}  // namespace

Status AvcConverter::convert(View unit, Bytes& out, u32& flags) {
  // Nothing larger ever leaves the reassembler; refused before any scan.
  if (unit.size > kMaxUnit) return Code::malformed;
  View sps, pps;
  bool has_sps = false, has_pps = false;
  u32 f = 0;
  std::size_t data_size = 0;
  AnnexB first(unit);
  for (View nal; first.next(nal);) {
    u8 type = nal[0] & 0x1F;
    if (type == kNalAud) continue;
    // When a unit carries several sets of one type, the last one wins.
    if (type == kNalSps) {
      sps = nal, has_sps = true;
    } else if (type == kNalPps) {
      pps = nal, has_pps = true;
    } else {
      data_size += 4 + nal.size;
      if (type == kNalIdr) f |= kAvcKey;
    }
  }

  // The parameter sets: every check before anything is kept.
  if (has_sps && sps.size < kMinSps) return Code::malformed;
  // Compared by content, so a stream that repeats the same sets does not trigger a new
  // configuration.
  const bool sps_changed = has_sps && !same(sps_, sps);
  const bool pps_changed = has_pps && !same(pps_, pps);
  {
    std::size_t s = has_sps ? sps.size : sps_.size();
    std::size_t p = has_pps ? pps.size : pps_.size();
    bool have_sps = has_sps || !sps_.empty();
    bool have_pps = has_pps || !pps_.empty();
    // A set the record's 16-bit fields cannot carry would give the decoder a
    // corrupt configuration; refuse it and keep the old pair.
    if (s > kMaxRecord || p > kMaxRecord || (have_sps && have_pps && 11 + s + p > kMaxRecord))
      return Code::too_large;
  }
  if (sps_changed) sps_.assign(sps.begin(), sps.end());
  if (pps_changed) pps_.assign(pps.begin(), pps.end());

  if (data_size == 0) return Code::malformed;

  Bytes o;
  if ((sps_changed || pps_changed) && !sps_.empty() && !pps_.empty()) {
    std::string codec = avc_codec(sps_);
    Bytes record = avc_record(sps_, pps_);
    o.reserve(1 + codec.size() + 2 + record.size() + data_size);
    // The codec string has 11 characters, so one byte holds its length; the record's length fits
    // two bytes because of the kMaxRecord check above.
    o.push_back(static_cast<u8>(codec.size()));
    o.insert(o.end(), codec.begin(), codec.end());
    o.push_back(static_cast<u8>(record.size() >> 8));
    o.push_back(static_cast<u8>(record.size()));
    append(o, record);
    f |= kAvcConfig;
  } else {
    o.reserve(data_size);
  }
  AnnexB second(unit);
  for (View nal; second.next(nal);) {
    u8 type = nal[0] & 0x1F;
    if (type == kNalAud || type == kNalSps || type == kNalPps) continue;
    u8 len[4];
    store_be32(len, static_cast<u32>(nal.size));
    o.insert(o.end(), len, len + 4);
    append(o, nal);
  }
  // Outputs are set only here, so a refused unit leaves both untouched.
  out = std::move(o);
  flags = f;
  return Ok;
}

}  // namespace corvane
