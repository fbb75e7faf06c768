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
// Walks the unit in place, so a unit of nothing but start codes costs no memory.
class AnnexB {
 public:
  explicit AnnexB(View unit) : unit_(unit) {}
  bool next(View& nal);

 private:
  View unit_;
  bool started_ = false;
  std::size_t code_ = 0;  // the next start code's offset, or the unit's length
};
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
  // The largest unit the reassembler gives out (kMaxUnitBytes, 64 MiB); the
  // output is at most 5/4 of the input (a 4-byte length per NAL unit of at
  // least 1 byte behind a 3-byte start code) and the record.
  static constexpr std::size_t kMaxUnit = std::size_t{64} << 20;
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
