// H.264 access units from Annex B form (start codes, parameter sets in line)
// to AVC form (4-byte lengths, parameter sets apart in the decoder
// configuration record).
#pragma once
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "core/object.h"

namespace corvane {

enum NalType : u8 { kNalIdr = 5, kNalSps = 7, kNalPps = 8, kNalAud = 9 };

enum AvcFlags : u32 { kAvcKey = 1, kAvcConfig = 2 };

// The NAL units of an Annex B unit, in order: bytes before the first start
// code are ignored, zero bytes at each unit's end are cut, empty units skipped.
std::vector<View> split_annexb(View unit);

// "avc1.PPCCLL" from the SPS's profile, compatibility and level bytes (sps.size >= 4).
std::string avc_codec(View sps);
// The decoder configuration record with one SPS and one PPS.
Bytes avc_record(View sps, View pps);

class AvcConverter final : public Object {
 public:
  static constexpr Kind kKind = Kind::AvcConverter;
  static constexpr std::size_t kMinSps = 4;
  // The record carries its own length in 16 bits, so the kept pair must fit it.
  static constexpr std::size_t kMaxRecord = 0xFFFF;
  Kind kind() const override { return kKind; }

  // One access unit in; the AVC unit (configuration first when it changed)
  // and the flags out. On "malformed" for a unit with no NAL unit to write,
  // the unit's parameter sets are kept all the same.
  Status convert(View unit, Bytes& out, u32& flags);

  const Bytes& sps() const { return sps_; }
  const Bytes& pps() const { return pps_; }

 private:
  Bytes sps_, pps_;
};

}  // namespace corvane
