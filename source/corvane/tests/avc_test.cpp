// The H.264 converter, on hand-made units and on streams that x264 encodes
// at test time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "alloc_peak.h"
#include "core/avc.h"
#include "wasm/registry.h"
#include "test_util.h"
#include "wasm/interface.h"
#include "wasm/payloads.h"

using namespace corvane;
using corvane::test::out_bytes;
using corvane::test::from_hex;
using corvane::test::to_hex;

namespace {

// Drives the converter through its handle-based calls: convert() passes in Annex B bytes, and the
// return value is either a negative error or flags that say how to read the shared output buffer.
// parse() takes that buffer apart again, so each result must be read before another call replaces
// it. The hand-made tests run tables of units and expected NAL units through it. The stream test
// encodes clips with ffmpeg, converts them one access unit at a time, writes the result back as
// Annex B and compares the decoded pictures.
constexpr i32 kMalformed = fail(Code::malformed);
constexpr i32 kTooLarge = fail(Code::too_large);
constexpr i32 kOrder = fail(Code::order);

// The result is a negative error code or a set of flags: bit 0 when the unit holds an IDR slice,
// bit 1 when a configuration stands ahead of the NAL units in the output.
i32 convert(u32 h, const Bytes& unit) { return qx_avc_convert(h, unit.data(), static_cast<u32>(unit.size())); }
u32 new_converter() { return static_cast<u32>(qx_avc()); }

// An AVC output read back apart from the converter's own code.
struct Avc {
  // Stays false when the bytes run out inside a field, and the other members may then be partly
  // filled, so tests check it first.
  bool ok = false;
  std::string codec;
  Bytes record;
  std::vector<Bytes> nals;
};
// The output does not mark whether it opens with a configuration, so the caller must hand in the
// flags that came back with it.
Avc parse(const Bytes& o, i32 flags) {
  Avc a;
  std::size_t i = 0;
  if (flags & 2) {
    if (o.empty()) return a;
    std::size_t l = o[0];
    // One length byte, the codec string and a two-byte record length must all be there before any
    // of them is read.
    if (o.size() < 1 + l + 2) return a;
    a.codec.assign(o.begin() + 1, o.begin() + 1 + static_cast<long>(l));
    std::size_t d = load_be16(o.data() + 1 + l);
    // With the 11-character codec string the record length stands at offset 12 and the record
    // starts at 14, which is 3 + 11.
    i = 3 + l;
    // Comparing with the bytes left, instead of adding to i, keeps a large length from wrapping.
    // The earlier checks hold i at or below the size.
    if (o.size() - i < d) return a;
    a.record.assign(o.begin() + static_cast<long>(i), o.begin() + static_cast<long>(i + d));
    i += d;
  }
  // Succeeds only when the last NAL unit ends exactly at the end of the output; one to three stray
  // bytes fail the length check.
  while (i < o.size()) {
    if (o.size() - i < 4) return a;
    std::size_t n = load_be32(o.data() + i);
    i += 4;
    if (o.size() - i < n) return a;
    a.nals.emplace_back(o.begin() + static_cast<long>(i), o.begin() + static_cast<long>(i + n));
    i += n;
  }
  a.ok = true;
  return a;
}

const std::string kSc = "00000001";
const std::string kSps = "6742e01fda0140";  // profile 0x42, compatibility 0xE0, level 0x1F
// The low five bits of the first byte are the NAL type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS),
// 0x65 gives 5 (IDR slice), 0x41 gives 1 (other slice), 0x06 gives 6 (SEI) and 0x09 gives 9
// (delimiter). The three bytes after an SPS header become the codec string, here avc1.64002A.
const std::string kSps2 = "6764002aac2b";
const std::string kPps = "68ce3880";
const std::string kPps2 = "68ee3c80";
const std::string kIdr = "658884ff";
const std::string kP = "419a21";
const std::string kSei = "0605ff80";
const std::string kAud = "0910";

// One unit made of NAL units, each behind a 4-byte start code.
Bytes unit(std::initializer_list<std::string> nals) {
  std::string h;
  for (const std::string& n : nals) h += kSc + n;
  return from_hex(h);
}

}  // namespace

TEST(Avc, FirstKeyUnitGivesTheConfiguration) {
  u32 h = new_converter();
  // 3 is both flags together. In the expected record, 01 is the version, 42e01f repeats SPS bytes
  // 1 to 3, ff announces four-byte NAL lengths and e1 one SPS; each parameter set then follows its
  // own two-byte length.
  ASSERT_EQ(convert(h, unit({kSps, kPps, kIdr})), 3);
  // 11, "avc1.42E01F", the record's length (11 + 7 + 4 = 22), the record, the IDR.
  EXPECT_EQ(to_hex(out_bytes()), "0b" + to_hex(View(reinterpret_cast<const u8*>("avc1.42E01F"), 11)) + "0016" +
                                     "0142e01fffe1" "0007" + kSps + "01" "0004" + kPps + "00000004" + kIdr);
  qx_drop(h);
}

// The steps of a scenario share one converter, so their order matters. An SPS with an IDR slice
// gives only 1 while no PPS is known, and the PPS that arrives later with a plain slice gives 2. A
// refused short SPS takes the PPS of its unit down with it, so the next good SPS still gives 1.
TEST(Avc, ConfigurationAppearsWhenTheParameterSetsChange) {
  struct Step {
    Bytes in;
    // Flags for an accepted unit, or the exact error code for a refused one.
    i32 want;
    const char* codec;  // with flag bit 1
    std::vector<std::string> nals;
  };
  struct Scenario {
    const char* what;
    std::vector<Step> steps;
  } scenarios[] = {
      {"same pair again, then a new PPS",
       {{unit({kSps, kPps, kIdr}), 3, "avc1.42E01F", {kIdr}},
        {unit({kSps, kPps, kIdr}), 1, nullptr, {kIdr}},
        {unit({kP}), 0, nullptr, {kP}},
        {unit({kPps2, kP}), 2, "avc1.42E01F", {kP}},
        {unit({kSps2, kIdr}), 3, "avc1.64002A", {kIdr}}}},
      {"an SPS without a PPS waits for the first PPS",
       {{unit({kSps, kIdr}), 1, nullptr, {kIdr}},
        {unit({kP}), 0, nullptr, {kP}},
        {unit({kPps, kP}), 2, "avc1.42E01F", {kP}}}},
      {"a PPS without an SPS waits for the first SPS",
       {{unit({kPps, kIdr}), 1, nullptr, {kIdr}},
        {unit({kSps, kIdr}), 3, "avc1.42E01F", {kIdr}}}},
      {"parameter sets alone are refused but kept",
       {{unit({kSps, kPps}), kMalformed, nullptr, {}},
        {unit({kSps, kPps, kIdr}), 1, nullptr, {kIdr}},
        {unit({kAud, kSps2}), kMalformed, nullptr, {}},
        {unit({kIdr}), 1, nullptr, {kIdr}},
        {unit({kSps2, kPps, kIdr}), 1, nullptr, {kIdr}},
        {unit({kSps, kIdr}), 3, "avc1.42E01F", {kIdr}}}},
      {"a short SPS keeps nothing of its unit",
       {{unit({"6742e0", kPps, kIdr}), kMalformed, nullptr, {}},
        {unit({kIdr}), 1, nullptr, {kIdr}},
        {unit({kSps, kIdr}), 1, nullptr, {kIdr}},  // the PPS of the refused unit was not kept
        {unit({kPps, kP}), 2, "avc1.42E01F", {kP}},
        {unit({"67", kPps2, kIdr}), kMalformed, nullptr, {}},
        {unit({kSps, kPps, kIdr}), 1, nullptr, {kIdr}}}},
      {"an SPS of exactly 4 bytes is enough",
       {{unit({"6742e01f", kPps, kIdr}), 3, "avc1.42E01F", {kIdr}}}},
      {"the last parameter set of a unit wins",
       {{unit({kSps2, kSps, kPps2, kPps, kIdr}), 3, "avc1.42E01F", {kIdr}},
        {unit({kSps, kPps, kIdr}), 1, nullptr, {kIdr}}}},
      {"header bits above the type are ignored",
       {{unit({"27640028ac", "28ee3c80", "25b8"}), 3, "avc1.640028", {"25b8"}}}},
  };
  for (const Scenario& sc : scenarios) {
    u32 h = new_converter();
    int n = 0;
    for (const Step& s : sc.steps) {
      ++n;
      // Taken before the call, because a refused unit must leave the previous output as it was.
      Bytes before = out_bytes();
      i32 rc = convert(h, s.in);
      ASSERT_EQ(rc, s.want) << sc.what << ", step " << n;
      if (rc < 0) {
        EXPECT_EQ(out_bytes(), before) << sc.what << ", step " << n;
        continue;
      }
      Avc a = parse(out_bytes(), rc);
      ASSERT_TRUE(a.ok) << sc.what << ", step " << n;
      // The table sets a codec on just those steps whose expected flags include bit 1.
      if (s.codec) {
        EXPECT_EQ(a.codec, s.codec) << sc.what << ", step " << n;
        // The record holds the converter's kept pair.
        AvcConverter* c = registry().get<AvcConverter>(h);
        EXPECT_EQ(a.record, avc_record(c->sps(), c->pps())) << sc.what << ", step " << n;
      }
      // Compared as hex so that the table can use the same literals as its inputs and a failure
      // prints readable bytes.
      std::vector<std::string> got;
      for (const Bytes& b : a.nals) got.push_back(to_hex(b));
      EXPECT_EQ(got, s.nals) << sc.what << ", step " << n;
    }
    qx_drop(h);
  }
}

// No case carries an SPS or PPS, so bit 1 stays clear: the result is 1 with an IDR slice and 0
// without. It also shows that slices are written before any configuration is known. A unit that
// leaves nothing to write gives kMalformed.
TEST(Avc, StartCodesAndNalUnits) {
  struct Case {
    const char* what;
    std::string in;
    i32 want;
    std::vector<std::string> nals;
  } cases[] = {
      {"3-byte start codes", "000001" + kIdr + "000001" + kP, 1, {kIdr, kP}},
      {"4-byte start code's extra zero falls away", "000001" + kP + "00000001" + kP, 0, {kP, kP}},
      {"trailing zeros are cut", "00000001" + kP + "0000000000", 0, {kP}},
      {"bytes before the first start code are ignored", "ffee41" "000001" + kP, 0, {kP}},
      {"leading zeros before a start code", "0000000000000001" + kP, 0, {kP}},
      {"empty and all-zero NAL units are skipped", "000001000001" + kP + "00000100000000000001", 0, {kP}},
      {"delimiters are dropped, SEI is written", kSc + kAud + kSc + kSei + kSc + kIdr, 1, {kSei, kIdr}},
      {"any other type is written", kSc + "0c" + kSc + "1f99" + kSc + "00ff", 0, {"0c", "1f99", "00ff"}},
      {"a one-byte NAL unit at the very end", "000001" + kP + "00000141", 0, {kP, "41"}},
      {"every IDR slice is written", kSc + kIdr + kSc + "65b8" + kSc + kP, 1, {kIdr, "65b8", kP}},
      {"no emulation prevention is undone", kSc + "41000003010203", 0, {"41000003010203"}},
      {"a 00 00 01 inside a NAL unit splits it", kSc + "41aa000001bb", 0, {"41aa", "bb"}},
      {"empty input", "", kMalformed, {}},
      {"no start code at all", "4142434445", kMalformed, {}},
      {"two bytes", "0000", kMalformed, {}},
      {"a start code with nothing behind", "000001", kMalformed, {}},
      {"near misses of a start code", "00000241" "000041" "0100" "0001", kMalformed, {}},
      {"only zeros behind the start code", "000001000000", kMalformed, {}},
      {"only a delimiter", kSc + kAud, kMalformed, {}},
  };
  for (const Case& c : cases) {
    // A new converter for each case keeps parameter sets and other state from leaking between
    // rows.
    u32 h = new_converter();
    Bytes in = from_hex(c.in);
    i32 rc = convert(h, in);
    EXPECT_EQ(rc, c.want) << c.what;
    if (rc >= 0) {
      Avc a = parse(out_bytes(), rc);
      ASSERT_TRUE(a.ok) << c.what;
      std::vector<std::string> got;
      for (const Bytes& b : a.nals) got.push_back(to_hex(b));
      EXPECT_EQ(got, c.nals) << c.what;
    }
    qx_drop(h);
  }
}

TEST(Avc, HandleErrorsAndUnchangedOutput) {
  Bytes in = unit({kSps, kPps, kIdr});
  // A live handle to a different kind of object, to show that the converter call checks the type
  // behind the handle and not just that it exists.
  u32 batch = static_cast<u32>(qx_in_new());
  ASSERT_EQ(qx_move(7, 7), 0);
  Bytes before = out_bytes();
  // A handle of the wrong type, zero and a number that no call here returned all get the same
  // answer, and none of them may touch the output.
  EXPECT_EQ(convert(batch, in), kOrder);
  EXPECT_EQ(convert(0, in), kOrder);
  EXPECT_EQ(convert(0x7FFFFFF0u, in), kOrder);
  EXPECT_EQ(out_bytes(), before);
  // The batch is untouched and still works.
  EXPECT_EQ(qx_in_move(batch, 1, 1), 1);
  qx_drop(batch);

  u32 h = new_converter();
  // With a good handle the refusal comes from the content: 41 42 holds no start code, so the code
  // is kMalformed and not kOrder.
  EXPECT_EQ(convert(h, from_hex("4142")), kMalformed);
  EXPECT_EQ(out_bytes(), before);
  qx_drop(h);
  EXPECT_EQ(convert(h, in), kOrder) << "a dropped converter is gone";
}

// The record costs 11 bytes plus both parameter sets, and its length is written in 16 bits. So 11
// + 65520 + 4 = 65535 just fits and one more PPS byte does not; 40000 and 30000 each fit their own
// length field but add up to 70011.
TEST(Avc, ParameterSetsTheRecordCannotCarryAreRefused) {
  auto ps = [](u8 header, std::size_t n) {
    // The 0x5A filler cannot form a start code or end in zeros that would be cut, so the set keeps
    // exactly n bytes. n must be at least 4, since the header and three SPS bytes are overwritten.
    Bytes b(n, 0x5A);
    b[0] = header;
    b[1] = 0x64, b[2] = 0x00, b[3] = 0x28;
    return b;
  };
  // Does for raw bytes what unit() does for hex strings, since sets of this size are not practical
  // as literals.
  auto join = [](std::initializer_list<Bytes> nals) {
    Bytes u;
    for (const Bytes& n : nals) {
      append(u, from_hex(kSc));
      append(u, n);
    }
    return u;
  };
  const Bytes idr = from_hex(kIdr);
  struct Case {
    const char* what;
    std::size_t sps, pps;
    i32 want;
  } cases[] = {
      {"record of 65,535 bytes", 65520, 4, 3},
      {"record of 65,536 bytes", 65520, 5, kTooLarge},
      {"SPS of 65,536 bytes", 65536, 4, kTooLarge},
      {"PPS of 65,536 bytes", 8, 65536, kTooLarge},
      {"SPS and PPS that fit apart but not together", 40000, 30000, kTooLarge},
  };
  for (const Case& c : cases) {
    u32 h = new_converter();
    // A working pair first, which a refused one must not disturb.
    ASSERT_EQ(convert(h, unit({kSps, kPps, kIdr})), 3);
    Bytes before = out_bytes();
    // The IDR slice at the end means that the size of the parameter sets is the only ground for
    // refusal.
    i32 rc = convert(h, join({ps(0x67, c.sps), ps(0x68, c.pps), idr}));
    EXPECT_EQ(rc, c.want) << c.what;
    if (rc == 3) {
      Avc a = parse(out_bytes(), rc);
      ASSERT_TRUE(a.ok) << c.what;
      // The largest value the two-byte record length can hold.
      EXPECT_EQ(a.record.size(), 65535u);
      EXPECT_EQ(a.codec, "avc1.640028");
    } else {
      EXPECT_EQ(out_bytes(), before) << c.what;
      // The old pair is still the kept one.
      EXPECT_EQ(convert(h, unit({kSps, kPps, kIdr})), 1) << c.what;
    }
    qx_drop(h);
  }
  // A large SPS alone is kept; a PPS that would overflow the record with it is refused.
  u32 h = new_converter();
  // The SPS is kept but no record can be built without a PPS, so only the IDR flag comes back. The
  // refused 5-byte PPS must not displace that SPS: the 4-byte one then completes a 65,535-byte
  // record and gives 3.
  EXPECT_EQ(convert(h, join({ps(0x67, 65520), idr})), 1);
  EXPECT_EQ(convert(h, join({ps(0x68, 5), idr})), kTooLarge);
  EXPECT_EQ(convert(h, join({ps(0x68, 4), idr})), 3);
  qx_drop(h);
}

// ---- Streams from x264 ----

namespace {

// The command goes through the shell, which is why callers put paths in single quotes. Only
// standard output is collected.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // EXPECT and not ASSERT, because a fatal gtest assertion can only stand in a function that
  // returns void. A failed command marks the test and the caller goes on with what was printed.
  EXPECT_EQ(status, 0) << cmd;
  return out;
}

Bytes read_bytes(const std::string& path) {
  std::string s = corvane::test::read_text(path);
  return Bytes(s.begin(), s.end());
}

void write_bytes(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // A fatal failure leaves only this function; the caller carries on.
  ASSERT_NE(f, nullptr) << path;
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

// Fixtures go next to the test binary, in the build tree, and are made anew each run.
std::string fixture_dir() {
  // The static runs the lambda once per process, so later calls return the same path without
  // touching the file system.
  static const std::string dir = [] {
    // Linux keeps this link to the running binary, so the directory does not depend on where the
    // test is started from.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    std::filesystem::path d = exe.parent_path() / "h264-fixtures";
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

struct Stream {
  const char* name;
  const char* profile_arg;
  const char* x264_params;
  const char* size;
  u8 profile;             // profile_idc that the stream must carry
  const char* ffprobe_profile;
};

// With 12 pictures and a key frame at least every 4 or 5, each stream has several key frames and
// so repeats its parameter sets. aud=1 adds delimiters, which the converter has to drop. The
// profile numbers 66 and 100 are 0x42 and 0x64 in the SPS.
const Stream kStreams[] = {
    {"baseline-aud", "baseline", "aud=1:keyint=5", "64x48", 66, "Constrained Baseline"},
    {"high", "high", "keyint=5", "64x48", 100, "High"},
    {"high-aud-larger", "high", "aud=1:keyint=4:bframes=2", "176x144", 100, "High"},
};

std::string fixture(const Stream& s) { return fixture_dir() + "/" + s.name + ".h264"; }

// One ffmpeg run encodes every stream (each run costs a noticeable start-up).
void encode_all() {
  std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=10";
  // ffmpeg applies options to the next output named, so each stream's options must come before its
  // own path. All outputs share the one generated input.
  for (const Stream& s : kStreams)
    cmd += std::string(" -frames:v 12 -s ") + s.size + " -pix_fmt yuv420p -c:v libx264 -threads 1 -profile:v " +
           s.profile_arg + " -x264-params " + s.x264_params + " -f h264 '" + fixture(s) + "'";
  run(cmd);
}

// Decodes each file to one line per picture with its digest, all in one run.
std::vector<std::string> picture_digests(const std::vector<std::string>& files) {
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y";
  // All inputs come first, in order, so that the -map number of each output below is the index of
  // its file.
  for (const std::string& f : files) cmd += " -f h264 -i '" + f + "'";
  for (std::size_t i = 0; i < files.size(); ++i)
    cmd += " -map " + std::to_string(i) + ":v -f framemd5 '" + files[i] + ".md5'";
  run(cmd);
  std::vector<std::string> out;
  for (const std::string& f : files) {
    std::string text = corvane::test::read_text(f + ".md5"), kept;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      // Lines with # are the framemd5 header, not pictures. The newline is kept with each line, so
      // counting newlines counts pictures.
      if (text[at] != '#') kept += text.substr(at, nl - at + 1);
      at = nl + 1;
    }
    out.push_back(kept);
  }
  return out;
}

// The stream cut into access units the plain way: every NAL unit up to and
// including the next slice (x264 writes one slice per picture here). Each
// unit keeps its own start codes, as the computer sends it.
struct Nal {
  std::size_t code_at, at, end;  // start code, first byte, one past the last byte
};
// nals_of receives one entry per returned unit, in the same order, with the NAL units stripped of
// their start codes. It is appended to, so the caller passes it in empty.
std::vector<Bytes> access_units(const Bytes& s, std::vector<std::vector<Bytes>>& nals_of) {
  std::vector<Nal> nals;
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      // A zero just before 00 00 01 belongs to the start code. For 00 00 00 01 at offset 10 the
      // match is at 11, the code starts at 10 and the NAL unit at 14.
      std::size_t code = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
      // Each NAL unit first runs to the end of the stream and is shortened once the next start
      // code is found, so the last one needs no special step.
      if (!nals.empty()) nals.back().end = code;
      nals.push_back({code, i + 3, s.size()});
      i += 2;
    }
  }
  std::vector<Bytes> units;
  std::size_t first = 0;
  for (std::size_t k = 0; k < nals.size(); ++k) {
    u8 type = s[nals[k].at] & 0x1F;
    // Types 1 and 5 are slices and close a unit; the delimiter, parameter sets and SEI gathered
    // since the previous slice go with it.
    if (type == 1 || type == 5) {
      std::size_t end = k + 1 < nals.size() ? nals[k + 1].code_at : s.size();
      units.emplace_back(s.begin() + static_cast<long>(nals[first].code_at), s.begin() + static_cast<long>(end));
      std::vector<Bytes> parts;
      for (std::size_t j = first; j <= k; ++j)
        parts.emplace_back(s.begin() + static_cast<long>(nals[j].at), s.begin() + static_cast<long>(nals[j].end));
      nals_of.push_back(std::move(parts));
      first = k + 1;
    }
  }
  // Anything after the last slice would be in no unit and would go unconverted, so it is reported
  // here.
  EXPECT_EQ(first, nals.size()) << "NAL units after the last slice";
  return units;
}

void append_annexb(Bytes& out, View nal) {
  append(out, from_hex("00000001"));
  append(out, nal);
}

}  // namespace

// Each 00 00 01 41 becomes a four-byte length and one byte, so 16,777,216 bytes in give 20,971,520
// out. The peak may exceed that by less than 1 MiB, which leaves no room for a second copy of the
// output.
TEST(Avc, UnitsOfStartCodesCostTheirOutputAndOversizeUnitsAreRefusedUnscanned) {
  u32 h = new_converter();
  // 16 MiB of one-byte NAL units: every 4 bytes give 5 of output, nothing more.
  Bytes unit;
  unit.reserve(16u << 20);
  while (unit.size() < (16u << 20)) unit.insert(unit.end(), {0, 0, 1, 0x41});
  {
    // Created after the input is built, so the 16 MiB already held count towards the base and not
    // towards the peak.
    corvane::test::AllocPeak peak;
    ASSERT_EQ(convert(h, unit), 0);
    EXPECT_EQ(qx_out_len(), unit.size() / 4 * 5);
    EXPECT_LT(peak.peak(), unit.size() / 4 * 5 + (1u << 20));
  }
  // One byte above the largest unit the reassembler gives out.
  Bytes huge(AvcConverter::kMaxUnit + 1, 0);
  // With the zeros already there this makes 00 00 01 65: a well-formed IDR start, so only the size
  // can be the reason for refusal.
  huge[2] = 1;
  huge[3] = 0x65;
  {
    corvane::test::AllocPeak peak;
    EXPECT_EQ(convert(h, huge), kMalformed);
    // So small a peak shows that the size is checked before any buffer in proportion to the input
    // is made.
    EXPECT_LT(peak.peak(), 4096u);
  }
  // Exactly the limit is accepted. The trailing zeros are cut, which leaves a one-byte IDR NAL
  // unit and the flag 1.
  huge.resize(AvcConverter::kMaxUnit);
  EXPECT_EQ(convert(h, huge), 1);
  qx_drop(h);
}

TEST(AvcStreams, X264StreamsConvertAndDecodeToTheSamePictures) {
  encode_all();
  std::vector<std::string> decode;  // each original, then its rebuilt copy
  for (const Stream& st : kStreams) {
    SCOPED_TRACE(st.name);
    const std::string path = fixture(st);
    const Bytes stream = read_bytes(path);
    ASSERT_GT(stream.size(), 100u);
    std::vector<std::vector<Bytes>> nals_of;
    std::vector<Bytes> units = access_units(stream, nals_of);
    // One unit for each of the 12 frames asked of ffmpeg; a picture in several slices would give
    // more.
    ASSERT_EQ(units.size(), 12u);

    u32 h = new_converter();
    Bytes rebuilt;  // the converted stream written back as Annex B
    // These carry over from unit to unit, because most units hold no parameter sets of their own.
    Bytes last_sps, last_pps, record;
    for (std::size_t u = 0; u < units.size(); ++u) {
      SCOPED_TRACE("unit " + std::to_string(u));
      i32 rc = convert(h, units[u]);
      ASSERT_GE(rc, 0);
      Avc a = parse(out_bytes(), rc);
      ASSERT_TRUE(a.ok);

      // What the unit held, read from the fixture's own bytes.
      std::vector<Bytes> expect;
      bool idr = false;
      for (const Bytes& n : nals_of[u]) {
        u8 t = n[0] & 0x1F;
        if (t == 7) last_sps = n;
        if (t == 8) last_pps = n;
        // SPS, PPS and delimiters must not appear among the output's NAL units; all the others
        // must, in their original order.
        if (t == 7 || t == 8 || t == 9) continue;
        idr |= t == 5;
        expect.push_back(n);
      }
      EXPECT_EQ(a.nals, expect);
      EXPECT_EQ((rc & 1) != 0, idr);
      // x264 repeats the same parameter sets at each key frame: one configuration.
      EXPECT_EQ((rc & 2) != 0, u == 0);
      if (rc & 2) {
        record = a.record;
        const Bytes& r = a.record;
        ASSERT_GE(r.size(), 11u);
        EXPECT_EQ(r[0], 1);
        EXPECT_EQ(r[1], st.profile);
        EXPECT_EQ(r[1], last_sps[1]);
        EXPECT_EQ(r[2], last_sps[2]);
        EXPECT_EQ(r[3], last_sps[3]);
        EXPECT_EQ(r[4], 0xFF);
        EXPECT_EQ(r[5], 0xE1);
        // The SPS length is at offset 6 and the SPS at 8; the PPS count follows at 8 + sn, its
        // length at 9 + sn and the PPS itself at 11 + sn.
        std::size_t sn = load_be16(&r[6]);
        ASSERT_EQ(sn, last_sps.size());
        EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 8 + static_cast<long>(sn)), last_sps);
        EXPECT_EQ(r[8 + sn], 1);
        std::size_t pn = load_be16(&r[9 + sn]);
        ASSERT_EQ(r.size(), 11 + sn + pn);
        EXPECT_EQ(Bytes(r.begin() + 11 + static_cast<long>(sn), r.end()), last_pps);
        char codec[16];
        std::snprintf(codec, sizeof codec, "avc1.%02X%02X%02X", last_sps[1], last_sps[2], last_sps[3]);
        EXPECT_EQ(a.codec, codec);
        // The converter took the parameter sets out of the NAL units, so they are written back
        // ahead of the first slice; without them the rebuilt stream would not decode.
        append_annexb(rebuilt, last_sps);
        append_annexb(rebuilt, last_pps);
      }
      for (const Bytes& n : a.nals) append_annexb(rebuilt, n);
    }
    qx_drop(h);
    ASSERT_FALSE(record.empty());

    // The decoder's own reading of the stream agrees with the record.
    std::string probe = run("ffprobe -v error -select_streams v:0 -show_entries stream=profile,level "
                            "-of default=nw=1 '" + path + "'");
    // The newline in the search text makes the match cover the whole value, so High does not match
    // a longer profile name and level=1 does not match level=10.
    EXPECT_NE(probe.find(std::string("profile=") + st.ffprobe_profile + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("level=" + std::to_string(record[3]) + "\n"), std::string::npos) << probe;

    const std::string back = fixture_dir() + "/" + st.name + ".rebuilt.h264";
    write_bytes(back, rebuilt);
    decode.push_back(path);
    decode.push_back(back);
  }

  // Decoding the converted units gives the very pictures of the original.
  std::vector<std::string> digests = picture_digests(decode);
  ASSERT_EQ(digests.size(), decode.size());
  // Files were added in pairs, so even entries are originals and the odd ones after them their
  // rebuilt copies.
  for (std::size_t i = 0; i + 1 < digests.size(); i += 2) {
    // Two empty digests would compare equal, so the count proves that all 12 pictures were really
    // decoded.
    EXPECT_EQ(std::count(digests[i].begin(), digests[i].end(), '\n'), 12) << decode[i];
    EXPECT_EQ(digests[i + 1], digests[i]) << decode[i + 1];
  }
}
