#include "wasm/registry.h"

namespace corvane {

u32 Registry::insert(std::unique_ptr<Object> obj) {
  u32 handle = ++counter_;
  // Only reachable after the counter wrapped: the older object goes first.
  map_.erase(handle);
  map_.emplace(handle, std::move(obj));
  return handle;
}

void Registry::put_back(u32 handle, std::unique_ptr<Object> obj) {
  map_[handle] = std::move(obj);
}

Object* Registry::find(u32 handle) const {
  auto it = map_.find(handle);
  return it == map_.end() ? nullptr : it->second.get();
}

void Registry::drop(u32 handle) { map_.erase(handle); }

void Output::replace(Bytes&& next) {
  // The old product may be a host blob or a secret-bearing message.
  wipe(buf_);
  buf_ = std::move(next);
}

const u8* Output::ptr() const {
  static const u8 dummy = 0;
  return buf_.empty() ? &dummy : buf_.data();
}

Registry& registry() {
  static Registry r;
  return r;
}

Output& output() {
  static Output o;
  return o;
}

}  // namespace corvane
