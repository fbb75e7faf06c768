/*
 * Drives the input-event calls, the single-move payload and the keysym lookup through their
 * exported qx_ functions and compares the results with bytes and codes written out by hand. A
 * batch starts with qx_in_new, grows through calls that return the new event count or a failure
 * code, and ends in qx_in_finish, which writes the payload to the output and uses up the handle.
 * The registry and the output are shared between calls and outlive a single test. So the tests
 * drop the handles they leave open, and put a known product in the output before checking that a
 * failure leaves it alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/input.h"
#include "core/keysyms.h"
#include "wasm/registry.h"
#include "base/text.h"
#include "test_util.h"
#include "wasm/interface.h"
#include "wasm/payloads.h"

using namespace corvane;
using corvane::test::out_bytes;
using corvane::test::to_hex;

namespace {

// Failure codes come back through the same i32 that otherwise carries an event count or a handle,
// so the tests compare against these exact values and not just against "not positive".
constexpr i32 kMalformed = fail(Code::malformed);
constexpr i32 kTooLarge = fail(Code::too_large);
constexpr i32 kOrder = fail(Code::order);

// An object of another kind, to be handed where a batch is expected.
struct Stranger : Object {
  // Has to differ from the kind of an input batch, or the typed lookup behind the batch calls
  // would accept a Stranger and the wrong-kind rows would prove nothing.
  static constexpr Kind kKind = Kind::Records;
  Kind kind() const override { return kKind; }
};

// The pointer borrows from s and is good only while s lives. A temporary, as in bytes_of("Enter"),
// lasts until the end of the full expression, which covers the call it is passed to.
const u8* bytes_of(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
// The length is passed separately, so an empty code or one with a zero byte reaches the call as it
// is.
i32 key(u32 h, u32 keysym, u32 pressed, const std::string& code) {
  return qx_in_key(h, keysym, pressed, bytes_of(code), static_cast<u32>(code.size()));
}
i32 text(u32 h, const std::string& t) { return qx_in_text(h, bytes_of(t), static_cast<u32>(t.size())); }
std::string out_hex() { return to_hex(out_bytes()); }
// The call returns i32 so that it can also report failure, while the other batch calls take the
// handle as u32.
u32 new_batch() { return static_cast<u32>(qx_in_new()); }

// Leaves a known product in the output, so a later failure can be seen not to touch it.
Bytes mark_output() {
  // Both values fit in 16 bits, so nothing is clamped and the output holds the four bytes
  // abcd1234.
  EXPECT_EQ(qx_move(0xABCD, 0x1234), 0);
  return out_bytes();
}

}  // namespace

// Coordinates arrive unsigned, so a negative number wraps to a huge one and clamps to the top, not
// to zero: -5 becomes 4294967291 and is written as ffff, while 300 stays 012c. Both are
// big-endian.
TEST(MovePayload, ClampsEachCoordinateTo16Bits) {
  struct Case {
    u32 x, y;
    const char* hex;
  } cases[] = {
      {0, 0, "00000000"},
      {1, 2, "00010002"},
      {65535, 65535, "ffffffff"},
      {65536, 70000, "ffffffff"},
      {static_cast<u32>(-5), 300, "ffff012c"},
      {0x80000000u, 0x7FFFFFFFu, "ffffffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qx_move(c.x, c.y), 0);
    EXPECT_EQ(out_hex(), c.hex) << c.x << "," << c.y;
  }
}

// A payload is a two-byte event count, then per event a type byte and its fields, big-endian. The
// rows show how fields are normalised: a nonzero pressed becomes 1, wheel deltas clamp to
// -32768..32767 (so -40000 gives 8000), and a keysym keeps its 32 bits. A key's code has a
// one-byte length in front, a text a two-byte length.
TEST(InputBatch, EveryEventTypeIsWrittenAsLaidOut) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers; the handle is a
    // parameter because the loop makes a fresh batch for each row.
    i32 (*add)(u32);
    const char* hex;  // the finished payload of a batch holding just this event
  } cases[] = {
      {"move (1,2)", [](u32 h) { return qx_in_move(h, 1, 2); }, "0001" "01" "0001" "0002"},
      {"move clamped", [](u32 h) { return qx_in_move(h, static_cast<u32>(-1), 70000); }, "0001" "01" "ffff" "ffff"},
      {"move at the top", [](u32 h) { return qx_in_move(h, 65535, 65534); }, "0001" "01" "ffff" "fffe"},
      {"button pressed=7", [](u32 h) { return qx_in_button(h, 3, 7, 10, 20); }, "0001" "02" "03" "01" "000a" "0014"},
      {"button 255 released", [](u32 h) { return qx_in_button(h, 255, 0, 70000, 0); },
       "0001" "02" "ff" "00" "ffff" "0000"},
      {"wheel clamped", [](u32 h) { return qx_in_wheel(h, 40000, -40000); }, "0001" "03" "7fff" "8000"},
      {"wheel in range", [](u32 h) { return qx_in_wheel(h, -1, 32767); }, "0001" "03" "ffff" "7fff"},
      {"wheel extremes", [](u32 h) { return qx_in_wheel(h, INT32_MIN, INT32_MAX); }, "0001" "03" "8000" "7fff"},
      {"key KeyA", [](u32 h) { return key(h, 0x61, 1, "KeyA"); }, "0001" "04" "00000061" "01" "04" "4b657941"},
      {"key with empty code", [](u32 h) { return key(h, 0xFF0D, 0, ""); }, "0001" "04" "0000ff0d" "00" "00"},
      {"key keysym kept whole", [](u32 h) { return key(h, 0xFFFFFFFFu, 2, "x"); }, "0001" "04" "ffffffff" "01" "01" "78"},
      {"text", [](u32 h) { return text(h, "h\xC3\xA9"); }, "0001" "05" "0003" "68c3a9"},
  };
  for (const Case& c : cases) {
    u32 h = new_batch();
    EXPECT_EQ(c.add(h), 1) << c.what;
    EXPECT_EQ(qx_in_finish(h), 0) << c.what;
    EXPECT_EQ(out_hex(), c.hex) << c.what;
    EXPECT_EQ(qx_in_finish(h), kOrder) << c.what << ": finish consumed the batch";
  }
}

// The adds return a running count across event types. In the expected bytes, -120 is ff88 in
// 16-bit two's complement, and "ShiftLeft" has nine bytes, hence the length 09.
TEST(InputBatch, EventsKeepTheirOrderAndCount) {
  u32 h = new_batch();
  EXPECT_EQ(qx_in_move(h, 5, 6), 1);
  EXPECT_EQ(key(h, 0xFFE1, 1, "ShiftLeft"), 2);
  EXPECT_EQ(text(h, "A"), 3);
  EXPECT_EQ(qx_in_wheel(h, 0, -120), 4);
  EXPECT_EQ(qx_in_button(h, 0, 1, 5, 6), 5);
  EXPECT_EQ(qx_in_finish(h), 0);
  EXPECT_EQ(out_hex(), "0005"
                       "01" "0005" "0006"
                       "04" "0000ffe1" "01" "09" "53686966744c656674"
                       "05" "0001" "41"
                       "03" "0000" "ff88"
                       "02" "00" "01" "0005" "0006");
}

TEST(InputBatch, ArgumentChecksComeBeforeTheHandle) {
  const std::string bad_utf8 = "\xC3";
  // Inserted straight into the registry to get a live number that is not a batch, which is a
  // different case from an unknown number.
  u32 stranger = registry().insert(std::make_unique<Stranger>());
  u32 h = new_batch();
  // The calls run while this array is being built, before the loop compares anything. Where both
  // the argument and the handle are bad, malformed must win over order.
  struct Case {
    const char* what;
    i32 got, want;
  } cases[] = {
      {"button 256 on a batch", qx_in_button(h, 256, 1, 0, 0), kMalformed},
      {"button -1 on a batch", qx_in_button(h, static_cast<u32>(-1), 1, 0, 0), kMalformed},
      {"button 256 on an unknown handle", qx_in_button(999999, 256, 1, 0, 0), kMalformed},
      {"bad code on an unknown handle", key(999999, 1, 1, bad_utf8), kMalformed},
      {"bad text on a stranger", text(stranger, bad_utf8), kMalformed},
      {"move on an unknown handle", qx_in_move(999999, 1, 1), kOrder},
      {"move on handle 0", qx_in_move(0, 1, 1), kOrder},
      {"wheel on a stranger", qx_in_wheel(stranger, 1, 1), kOrder},
      {"button on a stranger", qx_in_button(stranger, 1, 1, 0, 0), kOrder},
      {"key on a stranger", key(stranger, 1, 1, "KeyA"), kOrder},
      {"text on an unknown handle", text(999999, "a"), kOrder},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // None of the refusals added anything.
  EXPECT_EQ(qx_in_move(h, 1, 1), 1);

  // A stranger given to the consuming call goes back under its number.
  EXPECT_EQ(qx_in_finish(stranger), kOrder);
  EXPECT_NE(registry().get<Stranger>(stranger), nullptr);
  // The registry outlives the test, so what the test put there is removed by hand.
  qx_drop(stranger);
  qx_drop(h);
}

// The rows sit on both sides of the limits: F4 8F BF BF is the last code point and passes, F4 90
// 80 80 would be U+110000 and fails. Overlong forms fail although their bits decode: E0 80 AF
// would give 2F, which fits in one byte.
TEST(InputBatch, CodeAndTextMustBeUtf8) {
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"KeyA", true},
      {"\xC3\xA9", true},              // é
      {"\xE2\x82\xAC", true},          // €
      {"\xF0\x9F\x98\x80", true},      // an emoji, four bytes
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xC3", false},                 // cut short
      {"\xE2\x82", false},             // cut short
      {"\x80", false},                 // a lone continuation byte
      {"\xC0\x80", false},             // overlong NUL
      {"\xE0\x80\xAF", false},         // overlong '/'
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xFF", false},
      {"a\xC3(", false},               // a continuation byte missing mid-text
  };
  for (const Case& c : cases) {
    // Building from a C string stops at the first zero byte, so this table can't hold one; the
    // zero byte is tested separately below with an explicit length.
    std::string s = c.bytes;
    EXPECT_EQ(is_utf8(View(bytes_of(s), s.size())), c.valid) << to_hex(View(bytes_of(s), s.size()));
    u32 h = new_batch();
    // Code and text go into the same batch, so a valid row counts 1 and then 2, while an invalid
    // row is refused both times.
    EXPECT_EQ(key(h, 1, 1, s), c.valid ? 1 : kMalformed) << "code " << to_hex(View(bytes_of(s), s.size()));
    EXPECT_EQ(text(h, s), c.valid ? 2 : kMalformed) << "text " << to_hex(View(bytes_of(s), s.size()));
    qx_drop(h);
  }
  // A zero byte is a valid character.
  u32 h = new_batch();
  u8 nul = 0;
  EXPECT_EQ(qx_in_text(h, &nul, 1), 1);
  qx_drop(h);
}

TEST(InputBatch, HoldsAtMost256Events) {
  u32 h = new_batch();
  // The i-th add returns i, and the 256th is still accepted. ASSERT stops at the first wrong
  // count, since the checks below need a batch that is exactly full.
  for (int i = 1; i <= 256; ++i) ASSERT_EQ(qx_in_move(h, i, i), i);
  // Every kind of event is refused by a full batch, and nothing is added.
  EXPECT_EQ(qx_in_move(h, 1, 1), kTooLarge);
  EXPECT_EQ(qx_in_button(h, 1, 1, 1, 1), kTooLarge);
  EXPECT_EQ(qx_in_wheel(h, 1, 1), kTooLarge);
  EXPECT_EQ(key(h, 1, 1, "KeyA"), kTooLarge);
  EXPECT_EQ(text(h, "a"), kTooLarge);
  // ...but a malformed event still says so first.
  EXPECT_EQ(qx_in_button(h, 256, 1, 1, 1), kMalformed);
  EXPECT_EQ(qx_in_finish(h), 0);
  Bytes p = out_bytes();
  // Two count bytes and five bytes per move: 2 + 256 * 5 = 1282.
  ASSERT_EQ(p.size(), 2u + 256 * 5);
  EXPECT_EQ(load_be16(p.data()), 256);
  // The last event starts at 2 + 255 * 5 = 1277 and is the move to (256, 256), so the refused
  // events left no trace behind it.
  EXPECT_EQ(to_hex(View(p.data() + 2 + 255 * 5, 5)), "0101000100");
}

// Lengths are judged by finish and not by the adds, so an over-long or empty field is accepted
// into the batch and fails it at the end. A code may have 0 to 32 bytes, a text 1 to 4096.
TEST(InputBatch, FinishLimits) {
  const std::string k4096(4096, 't');
  struct Case {
    const char* what;
    std::vector<std::string> texts;  // text events, in order
    std::string code;                // one key event first when not "-"
    i32 want;
  } cases[] = {
      {"code of 32 bytes", {}, std::string(32, 'c'), 0},
      {"code of 33 bytes", {}, std::string(33, 'c'), kTooLarge},
      {"code of 300 bytes", {}, std::string(300, 'c'), kTooLarge},
      {"empty text", {""}, "-", kTooLarge},
      {"text of 1 byte", {"a"}, "-", 0},
      {"text of 4096 bytes", {k4096}, "-", 0},
      {"text of 4097 bytes", {k4096 + "x"}, "-", kTooLarge},
      {"text of 70000 bytes", {std::string(70000, 'x')}, "-", kTooLarge},
      // 2 + 3 * 4099 + (3 + 4057) = 16,359: the largest payload.
      {"payload of 16,359 bytes", {k4096, k4096, k4096, std::string(4057, 'y')}, "-", 0},
      {"payload of 16,360 bytes", {k4096, k4096, k4096, std::string(4058, 'y')}, "-", kTooLarge},
      {"a bad text after good ones", {"ok", ""}, "-", kTooLarge},
  };
  for (const Case& c : cases) {
    // Marked again for each row, because a row that succeeds replaces the output.
    Bytes before = mark_output();
    u32 h = new_batch();
    // Counts the key event and the texts together, as the batch does.
    i32 n = 0;
    if (c.code != "-") {
      ASSERT_EQ(key(h, 0x61, 1, c.code), ++n) << c.what << ": lengths are not checked when added";
    }
    for (const std::string& t : c.texts) ASSERT_EQ(text(h, t), ++n) << c.what << ": lengths are not checked when added";
    EXPECT_EQ(qx_in_finish(h), c.want) << c.what;
    if (c.want == 0) {
      Bytes p = out_bytes();
      std::size_t size = 2;
      // A key event has 7 bytes besides its code: type 1, keysym 4, pressed 1, length 1. A text
      // event has 3: type 1, length 2. A 32-byte code alone thus gives 2 + 7 + 32 = 41.
      if (c.code != "-") size += 7 + c.code.size();
      for (const std::string& t : c.texts) size += 3 + t.size();
      EXPECT_EQ(p.size(), size) << c.what;
    } else {
      EXPECT_EQ(out_bytes(), before) << c.what << ": a failed finish leaves the output";
    }
    EXPECT_EQ(registry().find(h), nullptr) << c.what << ": the batch is consumed either way";
  }
}

// A batch without events gets the same code as one that is too long. The later calls on h return
// order, which shows that the failed finish took the batch out of the registry.
TEST(InputBatch, EmptyBatchFinishIsTooLargeAndConsumed) {
  Bytes before = mark_output();
  u32 h = new_batch();
  EXPECT_EQ(qx_in_finish(h), kTooLarge);
  EXPECT_EQ(out_bytes(), before);
  EXPECT_EQ(qx_in_finish(h), kOrder);
  EXPECT_EQ(qx_in_move(h, 1, 1), kOrder);
  qx_drop(h);  // the page's drop after a failed finish is harmless
  EXPECT_EQ(qx_in_finish(0), kOrder);
}

TEST(InputBatch, HandlesCountUp) {
  u32 a = new_batch();
  u32 b = new_batch();
  EXPECT_GT(a, 0u);
  // Compared with a and not with a fixed number, because earlier tests have already used up
  // numbers in the shared registry.
  EXPECT_EQ(b, a + 1);
  qx_drop(a);
  EXPECT_EQ(qx_in_move(a, 1, 1), kOrder);
  EXPECT_EQ(qx_in_move(b, 1, 1), 1);
  qx_drop(b);
}

// A printable character up to U+00FF is its own keysym; above that the keysym is 0x01000000 plus
// the code point, so U+20AC gives 0x010020AC. Control characters, including U+0080 to U+009F, have
// none and return -1.
TEST(Keysym, SingleCharacters) {
  struct Case {
    const char* utf8;
    i32 want;
  } cases[] = {
      {" ", 0x20},
      {"a", 0x61},
      {"~", 0x7E},
      {"\x7F", -1},              // DEL
      {"\n", -1},
      {"\x1F", -1},
      {"\xC2\x80", -1},          // U+0080
      {"\xC2\x85", -1},          // U+0085
      {"\xC2\x9F", -1},          // U+009F
      {"\xC2\xA0", 0xA0},        // no-break space
      {"\xC3\xA9", 0xE9},        // é
      {"\xC3\xBF", 0xFF},        // ÿ
      {"\xC4\x80", 0x01000100},  // U+0100
      {"\xE2\x82\xAC", 0x010020AC},
      {"\xF0\x9F\x98\x80", 0x0101F600},
      {"\xF4\x8F\xBF\xBF", 0x0110FFFF},
      {"\xC3", -1},              // not UTF-8
      {"\xED\xA0\x80", -1},      // a surrogate is not a character
      {"ab", -1},                // two characters and no table name
      {"\xC3\xA9\xC3\xA9", -1},
  };
  for (const Case& c : cases) {
    std::string s = c.utf8;
    EXPECT_EQ(qx_keysym(bytes_of(s), static_cast<u32>(s.size())), c.want) << to_hex(View(bytes_of(s), s.size()));
  }
  u8 nul = 0;
  // Text events accept a zero byte, but here it is a control character and has no keysym.
  EXPECT_EQ(qx_keysym(&nul, 1), -1);
}

TEST(Keysym, NamedKeys) {
  // The whole table, written out apart from the core's copy of it.
  struct Case {
    const char* name;
    i32 want;
  } cases[] = {
      {"Backspace", 0xFF08}, {"Tab", 0xFF09},        {"Enter", 0xFF0D},     {"Pause", 0xFF13},
      {"ScrollLock", 0xFF14}, {"Escape", 0xFF1B},    {"Home", 0xFF50},      {"ArrowLeft", 0xFF51},
      {"ArrowUp", 0xFF52},   {"ArrowRight", 0xFF53}, {"ArrowDown", 0xFF54}, {"PageUp", 0xFF55},
      {"PageDown", 0xFF56},  {"End", 0xFF57},        {"PrintScreen", 0xFF61}, {"Insert", 0xFF63},
      {"ContextMenu", 0xFF67}, {"NumLock", 0xFF7F},  {"F1", 0xFFBE},        {"F2", 0xFFBF},
      {"F3", 0xFFC0},        {"F4", 0xFFC1},         {"F5", 0xFFC2},        {"F6", 0xFFC3},
      {"F7", 0xFFC4},        {"F8", 0xFFC5},         {"F9", 0xFFC6},        {"F10", 0xFFC7},
      {"F11", 0xFFC8},       {"F12", 0xFFC9},        {"Shift", 0xFFE1},     {"Control", 0xFFE3},
      {"CapsLock", 0xFFE5},  {"Meta", 0xFFEB},       {"OS", 0xFFEB},        {"Alt", 0xFFE9},
      {"AltGraph", 0xFE03},  {"Delete", 0xFFFF},     {"Clear", 0xFF0B},
      // Outside the table.
      {"", -1},              {"enter", -1},          {"ENTER", -1},         {"F13", -1},
      {"Enter ", -1},        {"Ente", -1},           {"Unidentified", -1},  {"Dead", -1},
  };
  // The rows above that have a keysym also number 39, so a name added to the core's table without
  // a row here fails this check.
  EXPECT_EQ(kKeyNameCount, 39u);
  for (const Case& c : cases) {
    std::string s = c.name;
    EXPECT_EQ(qx_keysym(bytes_of(s), static_cast<u32>(s.size())), c.want) << '"' << s << '"';
  }
  // A one-letter key name is a character, not a table lookup.
  EXPECT_EQ(qx_keysym(bytes_of("F"), 1), 0x46);
}

TEST(Keysym, UsesNeitherRegistryNorOutput) {
  Bytes before = mark_output();
  // The size is compared after one lookup that succeeds and one that fails, so neither path may
  // leave an object behind.
  std::size_t objects = registry().size();
  EXPECT_EQ(qx_keysym(bytes_of("Enter"), 5), 0xFF0D);
  EXPECT_EQ(qx_keysym(bytes_of("nope"), 4), -1);
  EXPECT_EQ(out_bytes(), before);
  EXPECT_EQ(registry().size(), objects);
}
