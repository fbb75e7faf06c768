// Input batches, pointer moves and key names.
#include <memory>

#include "core/input.h"
#include "core/keysyms.h"
#include "wasm/registry.h"
#include "wasm/export.h"
#include "wasm/payloads.h"

using namespace corvane;

namespace {
View in(const u8* p, u32 n) { return View(p, n); }
}  // namespace

// Needs no batch: the payload for a single move goes straight to the output.
QX_EXPORT(qx_move) i32 qx_move(u32 x, u32 y) { return produce(move_payload(x, y)); }

// The batch stays registered while the qx_in_ calls add to it, until qx_in_finish takes it or
// qx_drop removes it. The adding calls pass on the batch's own result code and produce no output.
QX_EXPORT(qx_in_new) i32 qx_in_new() {
  return static_cast<i32>(registry().insert(std::make_unique<InputBatch>()));
}

QX_EXPORT(qx_in_move) i32 qx_in_move(u32 batch, u32 x, u32 y) {
  InputBatch* b = registry().get<InputBatch>(batch);
  if (!b) return fail(Code::order);
  return b->add_move(x, y);
}

// The button is checked before the handle is looked up, so a bad button on a stale handle reports
// the button's error, not order.
QX_EXPORT(qx_in_button) i32 qx_in_button(u32 batch, u32 button, u32 pressed, u32 x, u32 y) {
  if (Status s = check_button(button); !s.ok()) return s.rc();
  InputBatch* b = registry().get<InputBatch>(batch);
  if (!b) return fail(Code::order);
  return b->add_button(button, pressed, x, y);
}

QX_EXPORT(qx_in_wheel) i32 qx_in_wheel(u32 batch, i32 dx, i32 dy) {
  InputBatch* b = registry().get<InputBatch>(batch);
  if (!b) return fail(Code::order);
  return b->add_wheel(dx, dy);
}

// The code text is checked first, so text that fails never reaches the batch.
QX_EXPORT(qx_in_key) i32 qx_in_key(u32 batch, u32 keysym, u32 pressed, const u8* code, u32 code_len) {
  if (Status s = check_text(in(code, code_len)); !s.ok()) return s.rc();
  InputBatch* b = registry().get<InputBatch>(batch);
  if (!b) return fail(Code::order);
  return b->add_key(keysym, pressed, in(code, code_len));
}

QX_EXPORT(qx_in_text) i32 qx_in_text(u32 batch, const u8* text, u32 text_len) {
  if (Status s = check_text(in(text, text_len)); !s.ok()) return s.rc();
  InputBatch* b = registry().get<InputBatch>(batch);
  if (!b) return fail(Code::order);
  return b->add_text(in(text, text_len));
}

// Consuming: the batch is gone after this call whatever it answers.
QX_EXPORT(qx_in_finish) i32 qx_in_finish(u32 batch) {
  // take gives null for a handle of another kind too, and leaves that object registered.
  std::unique_ptr<InputBatch> b = registry().take<InputBatch>(batch);
  if (!b) return fail(Code::order);
  Bytes payload;
  if (Status s = b->encode(payload); !s.ok()) return s.rc();
  return produce(std::move(payload));
}

// The answer is the return value alone; the output buffer keeps its last product.
QX_EXPORT(qx_keysym) i32 qx_keysym(const u8* name, u32 name_len) { return keysym_of(in(name, name_len)); }
