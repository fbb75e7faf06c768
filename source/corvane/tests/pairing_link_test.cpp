/*
 * Tests the pairing-link parser both through the exported qx_link_info and through parse_link,
 * with the fingerprint and text helpers beside it. Codes are built from the fixed values in kF,
 * then altered as bytes or as encoded text to reach one refusal at a time. The export's output
 * outlives a refused call, which lets the table check that an earlier product is left alone. Later
 * tests read the parsed fields, round-trip random links and compare fingerprints with OpenSSL.
 */
#include <openssl/sha.h>

#include "core/pairing_link.h"
#include "wasm/json.h"
#include "wasm/registry.h"
#include "pairing_code.h"
#include "test_util.h"
#include "wasm/interface.h"
#include "wasm/link.h"

using namespace corvane;
using namespace corvane::test;
using corvane_host::base32_encode;
using corvane_host::pairing_code_bytes;

namespace {

// The three patterns differ, so a field read from the wrong place shows. No key or secret byte is
// zero, which lets a later test tell a cleared field from a parsed one.
struct Fields {
  u8 room[16], key[32], secret[32];
  Fields() {
    for (int i = 0; i < 16; ++i) room[i] = static_cast<u8>(0xA0 + i);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<u8>(i * 7 + 1);
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<u8>(0xF0 ^ (i * 3));
  }
};
// Must stay above kHead: objects at namespace scope in one file are initialised in order of
// declaration, and kHead reads the room and key from here.
const Fields kF;

// The bytes before base32: version, mode, 16 of room, 32 of key, 32 of secret and 4 of expiry, 86
// in all. Modes 2 and 3 add a length byte and the origin.
Bytes code_bytes(u8 mode, u32 expiry = 1700000000, const std::string& origin = "") {
  return pairing_code_bytes(mode, kF.room, kF.key, kF.secret, expiry, origin);
}
std::string code(u8 mode, u32 expiry = 1700000000, const std::string& origin = "") {
  return base32_encode(code_bytes(mode, expiry, origin));
}
// The 86 fixed bytes with any mode byte, nothing after the expiry.
Bytes fixed(u8 mode) {
  // Built as mode 0 so that no origin is appended, then relabelled: fixed(2) claims an origin but
  // ends before its length byte.
  Bytes b = code_bytes(0, 7);
  b[1] = mode;
  return b;
}
std::string b32(const Bytes& b) { return base32_encode(b); }
// Works on its own copy and appends without checks, so a length byte can disagree with what
// follows: fixed(2) with {10, 'a', 'b', 'c'} announces ten origin bytes and supplies three.
Bytes with(Bytes b, std::initializer_list<u8> more) {
  b.insert(b.end(), more);
  return b;
}
std::string lower(std::string s) {
  // The inner cast matters: std::tolower is undefined for a negative char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const std::string kHead = "{\"roomId\":\"" + hex_lower(View(kF.room, 16)) + "\",\"hostKey\":\"" +
                          hex_lower(View(kF.key, 32)) + "\",\"fingerprint\":\"" +
                          fingerprint_of(kF.key) + "\",";
const std::string kPlain = "\"expiry\":1700000000,\"viewOnly\":false,\"rendezvous\":null}";

// Runs the export the page calls: its result and, on success, the link info.
std::pair<i32, std::string> link_info(const std::string& text) {
  i32 rc = qx_link_info(reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()));
  // Read after a failure too; the output then still holds the product of the last success.
  std::string out(reinterpret_cast<const char*>(qx_out_ptr()), qx_out_len());
  return {rc, out};
}

struct Row {
  const char* name;
  std::string text;
  i32 rc;            // 0, or the failing export's result
  std::string tail;  // the link info from "expiry" on, when rc is 0
};

}  // namespace

TEST(PairingLink, ParsesAndRefusesAsSpecifiedInOrder) {
  const std::string c0 = code(0);
  const std::string o64(64, 'o');
  // Several rows fix which check comes first. In base32, AI is byte 2 with two zero bits left
  // over. AJ leaves 01 and is refused, and so are leftovers of five bits or more: AIA is 15 bits,
  // one byte and 7 over. A lone byte 1 gives version although it is far too short, so version is
  // judged before length. An origin length of 65 gives too_large with no bytes after it, so the
  // limit is judged before the end of the data.
  const Row rows[] = {
      // Where the code sits in the text.
      {"bare code", c0, 0, kPlain},
      {"fragment of an https link", "https://pair.example/p?x=1#" + c0, 0, kPlain},
      {"only what follows the last #", "https://a.example/#junk#" + c0, 0, kPlain},
      {"last # followed by garbage", c0 + "#XYZ0", fail(Code::malformed), ""},
      {"empty text", "", fail(Code::malformed), ""},
      {"white space only", " \n\t ", fail(Code::malformed), ""},
      {"nothing after #", "https://a.example/#", fail(Code::malformed), ""},
      // Trimming and the alphabet.
      {"lower case", lower(c0), 0, kPlain},
      {"mixed case", lower(c0.substr(0, 40)) + c0.substr(40), 0, kPlain},
      {"spaces, line feeds and U+00A0 around", " \n\xC2\xA0https://a.example/#" + c0 + "\xC2\xA0 \r\n", 0, kPlain},
      {"U+3000, U+2028 and U+205F around", "\xE3\x80\x80\xE2\x80\xA8" + c0 + "\xE2\x81\x9F", 0, kPlain},
      {"space right after #", "https://a.example/# " + c0, fail(Code::malformed), ""},
      {"space inside the code", c0.substr(0, 20) + " " + c0.substr(20), fail(Code::malformed), ""},
      {"U+00A0 inside the code", c0.substr(0, 20) + "\xC2\xA0" + c0.substr(20), fail(Code::malformed), ""},
      {"= padding", c0 + "======", fail(Code::malformed), ""},
      {"digit 0", c0.substr(0, 9) + "0" + c0.substr(10), fail(Code::malformed), ""},
      {"digit 1", c0.substr(0, 9) + "1" + c0.substr(10), fail(Code::malformed), ""},
      {"digit 8", c0.substr(0, 9) + "8" + c0.substr(10), fail(Code::malformed), ""},
      {"non-ASCII letter", c0.substr(0, 9) + "\xC3\x89" + c0.substr(10), fail(Code::malformed), ""},
      {"not UTF-8 before a good code", "\xFF#" + c0, fail(Code::malformed), ""},
      {"overlong UTF-8 before a good code", "\xC0\xA3" + c0, fail(Code::malformed), ""},
      // Leftover bits.
      {"one character (5 bits left)", "A", fail(Code::malformed), ""},
      {"three characters (7 bits left)", "AIA", fail(Code::malformed), ""},
      {"six characters past a multiple of 8", "AIAAAA", fail(Code::malformed), ""},
      {"non-zero leftover bits", "AJ", fail(Code::malformed), ""},
      {"a bad character decides before a bad version", b32(Bytes(86, 3)) + "=", fail(Code::malformed), ""},
      // Version, mode and length, in that order.
      {"single byte 1", b32({1}), fail(Code::version), ""},
      {"single byte 2", b32({2}), fail(Code::malformed), ""},
      {"86 bytes starting with 3", b32([] { Bytes b = code_bytes(0); b[0] = 3; return b; }()),
       fail(Code::version), ""},
      {"version 0 on a long code", b32(Bytes(200, 0)), fail(Code::version), ""},
      {"two bytes, mode 0", b32({2, 0}), fail(Code::malformed), ""},
      {"mode 4", b32(fixed(4)), fail(Code::malformed), ""},
      {"mode 255", b32(fixed(255)), fail(Code::malformed), ""},
      {"85 bytes", b32([] { Bytes b = code_bytes(0); b.pop_back(); return b; }()), fail(Code::malformed), ""},
      // Modes and the origin.
      {"mode 1 is view-only", code(1), 0, "\"expiry\":1700000000,\"viewOnly\":true,\"rendezvous\":null}"},
      {"mode 2 without the length byte", b32(fixed(2)), fail(Code::malformed), ""},
      {"mode 2 with an origin", code(2, 7, "https://rv.example"), 0,
       "\"expiry\":7,\"viewOnly\":false,\"rendezvous\":\"https://rv.example\"}"},
      {"mode 3 with an origin", code(3, 7, "wss://r"), 0, "\"expiry\":7,\"viewOnly\":true,\"rendezvous\":\"wss://r\"}"},
      {"origin of 64 bytes", code(2, 7, o64), 0, "\"expiry\":7,\"viewOnly\":false,\"rendezvous\":\"" + o64 + "\"}"},
      {"origin length 65", b32(with(fixed(2), {65})), fail(Code::too_large), ""},
      {"origin length 65 with 65 bytes", code(2, 7, std::string(65, 'o')), fail(Code::too_large), ""},
      {"origin length 255", b32(with(fixed(2), {255, 'a'})), fail(Code::too_large), ""},
      {"origin length 0", b32(with(fixed(2), {0})), fail(Code::malformed), ""},
      {"origin runs past the end", b32(with(fixed(2), {10, 'a', 'b', 'c'})), fail(Code::malformed), ""},
      {"origin not UTF-8", b32(with(fixed(2), {2, 0xC3, 0x28})), fail(Code::malformed), ""},
      {"origin a lone continuation byte", b32(with(fixed(2), {1, 0x80})), fail(Code::malformed), ""},
      {"byte after the expiry", b32(with(code_bytes(0), {0})), fail(Code::malformed), ""},
      {"byte after the origin, mode 2", b32(with(code_bytes(2, 7, "o"), {'x'})), fail(Code::malformed), ""},
      {"byte after the origin, mode 3", b32(with(code_bytes(3, 7, "o"), {0})), fail(Code::malformed), ""},
      {"origin bytes of mode 0 are extra bytes", b32(with(code_bytes(0), {1, 'o'})), fail(Code::malformed), ""},
      // The expiry is little-endian.
      {"expiry 01 00 00 00", code(0, 1), 0, "\"expiry\":1,\"viewOnly\":false,\"rendezvous\":null}"},
      {"expiry 00 00 00 80", code(0, 0x80000000u), 0, "\"expiry\":2147483648,\"viewOnly\":false,\"rendezvous\":null}"},
      {"expiry ff ff ff ff", code(0, 0xFFFFFFFFu), 0, "\"expiry\":4294967295,\"viewOnly\":false,\"rendezvous\":null}"},
      {"expiry 0", code(0, 0), 0, "\"expiry\":0,\"viewOnly\":false,\"rendezvous\":null}"},
      // Escaping of the origin.
      {"quotation mark, backslash, line feed", code(2, 1, "a\"b\\c\nd"), 0,
       "\"expiry\":1,\"viewOnly\":false,\"rendezvous\":\"a\\\"b\\\\c\\u000ad\"}"},
      {"other control characters", code(2, 1, std::string("\x00\x1f\t", 3)), 0,
       "\"expiry\":1,\"viewOnly\":false,\"rendezvous\":\"\\u0000\\u001f\\u0009\"}"},
      {"slash, U+007F and accented letters as they stand", code(2, 1, "h://\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 0,
       "\"expiry\":1,\"viewOnly\":false,\"rendezvous\":\"h://\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}"},
  };
  // The known product is made again in each round because an accepted row replaces it; a refusal
  // after such a row would otherwise be compared with the wrong text.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A known product first, to see that a refusal leaves it alone.
    ASSERT_EQ(link_info(c0).first, 0);
    auto [rc, out] = link_info(r.text);
    EXPECT_EQ(rc, r.rc) << (rc < 0 ? kCodeNames[static_cast<int>(code_of(rc))] : "ok");
    if (r.rc == 0) {
      EXPECT_EQ(out, kHead + r.tail);
    } else {
      EXPECT_EQ(out, kHead + kPlain);
    }
    // A fresh object in each round, so nothing carries over; the direct parser must agree with the
    // export on the status.
    PairingLink parsed;
    EXPECT_EQ(parse_link(as_view(r.text), parsed).rc(), r.rc);
  }
}

TEST(PairingLink, ParsedFieldsForTheHandshakes) {
  PairingLink p;
  // Mode 3 sets both bits: view-only in bit 0, an origin in bit 1. The four expiry bytes differ,
  // so a swapped order would show.
  ASSERT_TRUE(parse_link(as_view("https://x.example/#" + code(3, 0x01020304, "https://rv")), p).ok());
  EXPECT_EQ(to_hex(p.room_id), to_hex(View(kF.room, 16)));
  EXPECT_EQ(to_hex(p.host_key), to_hex(View(kF.key, 32)));
  EXPECT_EQ(to_hex(p.link_secret), to_hex(View(kF.secret, 32)));
  EXPECT_EQ(p.expiry, 0x01020304u);
  EXPECT_TRUE(p.view_only);
  EXPECT_TRUE(p.has_origin);
  EXPECT_EQ(p.origin, "https://rv");
  // The link info never carries the secret.
  std::string info = link_info_json(p);
  EXPECT_EQ(info.find(to_hex(View(kF.secret, 32))), std::string::npos);

  // A refused text leaves nothing of an earlier parse behind.
  EXPECT_EQ(parse_link(as_view(code(0) + "A"), p).code(), Code::malformed);
  // The extra A makes 139 characters or 695 bits, 86 bytes and 7 bits over, hence the refusal.
  // Until then p held the non-zero key and secret parsed above, so zeros here mean they were
  // cleared.
  EXPECT_TRUE(all_zero_ct(p.link_secret.data(), 32));
  EXPECT_TRUE(all_zero_ct(p.host_key.data(), 32));
  EXPECT_FALSE(p.has_origin);
}

TEST(PairingLink, CodesMadeByTheTestPeerRoundTrip) {
  std::mt19937_64 rng(102);
  for (int i = 0; i < 50; ++i) {
    Bytes room = random_bytes(rng, 16), key = random_bytes(rng, 32), secret = random_bytes(rng, 32);
    u8 mode = static_cast<u8>(i % 4);
    // Bit 1 of the mode asks for an origin, and 1 + i % 64 keeps it within the limit of 64 bytes.
    // Round 7, for instance, has mode 3 and gets eight times the letter h.
    std::string origin = (mode & 2) ? std::string(1 + i % 64, static_cast<char>('a' + i % 26)) : "";
    u32 expiry = static_cast<u32>(rng());
    std::string link = corvane_host::make_pairing_link("https://page.example/", mode, room.data(),
                                                       key.data(), secret.data(), expiry, origin);
    PairingLink p;
    ASSERT_TRUE(parse_link(as_view(link), p).ok()) << link;
    EXPECT_EQ(Bytes(p.room_id.begin(), p.room_id.end()), room);
    EXPECT_EQ(Bytes(p.host_key.begin(), p.host_key.end()), key);
    EXPECT_EQ(Bytes(p.link_secret.b.begin(), p.link_secret.b.end()), secret);
    EXPECT_EQ(p.expiry, expiry);
    EXPECT_EQ(p.view_only, (mode & 1) != 0);
    EXPECT_EQ(p.origin, origin);
  }
  // 151 bytes at most, 242 characters.
  EXPECT_EQ(code(2, 0, std::string(64, 'x')).size(), 242u);
}

TEST(Fingerprint, FirstEightBytesOfSha384InUpperCaseGroups) {
  u8 zero[32] = {};
  EXPECT_EQ(fingerprint_of(zero), "A38F FF4B A26C 15E4");
  std::mt19937_64 rng(384);
  for (int i = 0; i < 20; ++i) {
    Bytes key = random_bytes(rng, 32);
    u8 d[48];
    SHA384(key.data(), 32, d);
    // Sixteen hex digits, three spaces and the closing zero fill the 20 bytes exactly.
    char want[20];
    std::snprintf(want, sizeof want, "%02X%02X %02X%02X %02X%02X %02X%02X", d[0], d[1], d[2], d[3],
                  d[4], d[5], d[6], d[7]);
    EXPECT_EQ(fingerprint_of(key.data()), want);
  }
}

TEST(Text, Utf8AndJsonStrings) {
  // The rows sit at the edges of UTF-8. C0 AF, for instance, spells a slash in two bytes where one
  // is enough, so it is refused.
  struct {
    std::string s;
    bool ok;
  } utf8[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},    // U+10FFFF
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"\xED\xA0\x80", false},       // a surrogate
      {"\xC0\xAF", false},           // overlong
      {"\xE0\x80\xAF", false},       // overlong
      {"\xC3", false},               // cut short
      {"\x80", false},               // lone continuation
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFF", false},
  };
  for (auto& c : utf8) EXPECT_EQ(is_utf8(as_view(c.s)), c.ok) << to_hex(as_view(c.s));
  EXPECT_EQ(json_string(as_view("")), "\"\"");
  EXPECT_EQ(json_string(as_view("a/\x7F")), "\"a/\x7F\"");
  // Each byte takes two digits, leading zero included: 0x0A gives 0a.
  EXPECT_EQ(hex_lower(Bytes{0x00, 0x0A, 0xFF}), "000aff");
}
