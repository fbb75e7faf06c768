// Input batches (the `in` payload) and pointer moves (the move payload).
#pragma once
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "core/object.h"

namespace corvane {

// Picture coordinates: unsigned 32-bit in, anything above 65,535 (negative
// numbers included, by their bit pattern) becomes 65,535.
inline u16 clamp_coord(u32 v) { return v > 0xFFFFu ? u16{0xFFFF} : static_cast<u16>(v); }
// Wheel steps: signed 32-bit in, clamped to the 16-bit range.
inline std::int16_t clamp_delta(std::int32_t v) {
  return static_cast<std::int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

inline constexpr std::size_t kMoveSize = 4;
// The move payload: x then y, big-endian.
Bytes move_payload(u32 x, u32 y);

enum class EventType : u8 { Move = 1, Button = 2, Wheel = 3, Key = 4, Text = 5 };

struct InputEvent {
  EventType type = EventType::Move;
  u8 button = 0;
  bool pressed = false;
  u16 x = 0, y = 0;
  std::int16_t dx = 0, dy = 0;
  u32 keysym = 0;
  Bytes text;  // the key's code or the text event's text
};

class InputBatch final : public Object {
 public:
  static constexpr Kind kKind = Kind::InputBatch;
  static constexpr std::size_t kMaxEvents = 256;
  static constexpr std::size_t kMaxCode = 32;
  static constexpr std::size_t kMaxText = 4096;
  static constexpr std::size_t kMaxPayload = 16359;  // the largest record payload
  Kind kind() const override { return kKind; }

  // Each answers the new count, or the code of the refusal (argument checks
  // first, then the 256-event limit); a refused event leaves the batch as it was.
  std::int32_t add_move(u32 x, u32 y);
  std::int32_t add_button(u32 button, u32 pressed, u32 x, u32 y);
  std::int32_t add_wheel(std::int32_t dx, std::int32_t dy);
  std::int32_t add_key(u32 keysym, u32 pressed, View code);
  std::int32_t add_text(View text);

  // The `in` payload of the events held; the limits on codes, texts and the
  // whole payload apply here.
  Status encode(Bytes& out) const;
  std::size_t count() const { return events_.size(); }

 private:
  std::int32_t add(InputEvent&& e);
  std::vector<InputEvent> events_;
};

// The checks of an adding call that come before its handle is looked at.
Status check_button(u32 button);
Status check_text(View text);

}  // namespace corvane
