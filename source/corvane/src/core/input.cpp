/*
 * Collects pointer, wheel, key and text events in a batch and turns them into one payload: a
 * two-byte count, then each event as a type byte and its fields, big-endian. The adding methods
 * clamp or check their arguments, build an event and pass it to add, which enforces the event
 * limit. Lengths of codes and texts are not checked on adding; encode measures the whole batch
 * first and writes only if all of it fits.
 */
#include "core/input.h"

#include "base/text.h"

namespace corvane {

// For x 300 and y 70000 the bytes are 01 2C FF FF.
Bytes move_payload(u32 x, u32 y) {
  Bytes out(kMoveSize);
  store_be16(out.data(), clamp_coord(x));
  store_be16(out.data() + 2, clamp_coord(y));
  return out;
}

Status check_button(u32 button) { return button > 0xFF ? Status(Code::malformed) : Ok; }
Status check_text(View text) { return is_utf8(text) ? Ok : Status(Code::malformed); }

std::int32_t InputBatch::add(InputEvent&& e) {
  if (events_.size() >= kMaxEvents) return fail(Code::too_large);
  events_.push_back(std::move(e));
  return static_cast<std::int32_t>(events_.size());
}

std::int32_t InputBatch::add_move(u32 x, u32 y) {
  InputEvent e;
  e.type = EventType::Move;
  e.x = clamp_coord(x);
  e.y = clamp_coord(y);
  return add(std::move(e));
}

std::int32_t InputBatch::add_button(u32 button, u32 pressed, u32 x, u32 y) {
  if (Status s = check_button(button); !s.ok()) return s.rc();
  InputEvent e;
  e.type = EventType::Button;
  e.button = static_cast<u8>(button);
  e.pressed = pressed != 0;
  e.x = clamp_coord(x);
  e.y = clamp_coord(y);
  return add(std::move(e));
}

std::int32_t InputBatch::add_wheel(std::int32_t dx, std::int32_t dy) {
  InputEvent e;
  e.type = EventType::Wheel;
  e.dx = clamp_delta(dx);
  e.dy = clamp_delta(dy);
  return add(std::move(e));
}

std::int32_t InputBatch::add_key(u32 keysym, u32 pressed, View code) {
  // Only the encoding is checked here: a code over kMaxCode is accepted and later makes encode
  // refuse the whole batch.
  if (Status s = check_text(code); !s.ok()) return s.rc();
  // Refuse before copying: a full batch keeps nothing of the event.
  if (events_.size() >= kMaxEvents) return fail(Code::too_large);
  InputEvent e;
  e.type = EventType::Key;
  e.keysym = keysym;
  e.pressed = pressed != 0;
  e.text.assign(code.begin(), code.end());
  return add(std::move(e));
}

std::int32_t InputBatch::add_text(View text) {
  if (Status s = check_text(text); !s.ok()) return s.rc();
  if (events_.size() >= kMaxEvents) return fail(Code::too_large);
  InputEvent e;
  e.type = EventType::Text;
  e.text.assign(text.begin(), text.end());
  return add(std::move(e));
}

Status InputBatch::encode(Bytes& out) const {
  if (events_.empty() || events_.size() > kMaxEvents) return Code::too_large;
  // Size first: every limit is known before a byte is written.
  std::size_t total = 2;
  // Each size counts the type byte: a move is 1 + 4, a button 1 + 6, a key 1 + 6 plus its code. A
  // move and a key with a 4-byte code come to 2 + 5 + 11 = 18.
  for (const InputEvent& e : events_) {
    switch (e.type) {
      case EventType::Move:
      case EventType::Wheel:
        total += 5;
        break;
      case EventType::Button:
        total += 7;
        break;
      case EventType::Key:
        if (e.text.size() > kMaxCode) return Code::too_large;
        total += 7 + e.text.size();
        break;
      case EventType::Text:
        if (e.text.empty() || e.text.size() > kMaxText) return Code::too_large;
        total += 3 + e.text.size();
        break;
    }
  }
  // Texts within their own limit can still be too much together: four of 4096 bytes need 2 + 4 *
  // 4099 = 16398.
  if (total > kMaxPayload) return Code::too_large;

  // p has exactly the measured size and w is not checked against its end, so a change to the sizes
  // in one switch has to be made in the other.
  Bytes p(total);
  u8* w = p.data();
  store_be16(w, static_cast<u16>(events_.size()));
  w += 2;
  for (const InputEvent& e : events_) {
    *w++ = static_cast<u8>(e.type);
    switch (e.type) {
      case EventType::Move:
        store_be16(w, e.x);
        store_be16(w + 2, e.y);
        w += 4;
        break;
      case EventType::Button:
        w[0] = e.button;
        w[1] = e.pressed ? 1 : 0;
        store_be16(w + 2, e.x);
        store_be16(w + 4, e.y);
        w += 6;
        break;
      case EventType::Wheel:
        // The cast keeps the two's complement bits, so -1 goes out as FF FF.
        store_be16(w, static_cast<u16>(e.dx));
        store_be16(w + 2, static_cast<u16>(e.dy));
        w += 4;
        break;
      case EventType::Key:
        store_be32(w, e.keysym);
        w[4] = e.pressed ? 1 : 0;
        w[5] = static_cast<u8>(e.text.size());
        w += 6;
        if (!e.text.empty()) std::memcpy(w, e.text.data(), e.text.size());
        w += e.text.size();
        break;
      case EventType::Text:
        store_be16(w, static_cast<u16>(e.text.size()));
        w += 2;
        // Needs no check for an empty text, since the sizing pass refused those.
        std::memcpy(w, e.text.data(), e.text.size());
        w += e.text.size();
        break;
    }
  }
  out = std::move(p);
  return Ok;
}

}  // namespace corvane
