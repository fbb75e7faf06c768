// The module-wide handle registry and output buffer that every export shares.
#pragma once
#include <map>
#include <memory>
#include <utility>

#include "base/bytes.h"
#include "base/errors.h"
#include "core/object.h"

namespace corvane {

class Registry {
 public:
  // Numbers count up from 1 and are never handed out twice.
  u32 insert(std::unique_ptr<Object> obj);
  // Puts an object back under a number it had before (consuming exports).
  void put_back(u32 handle, std::unique_ptr<Object> obj);
  Object* find(u32 handle) const;
  template <class T>
  T* get(u32 handle) const {
    Object* o = find(handle);
    return (o && o->kind() == T::kKind) ? static_cast<T*>(o) : nullptr;
  }
  // Takes the object out; one of another kind goes back unchanged and the
  // answer is null, which the export reports as "order".
  template <class T>
  std::unique_ptr<T> take(u32 handle) {
    auto it = map_.find(handle);
    if (it == map_.end()) return nullptr;
    std::unique_ptr<Object> o = std::move(it->second);
    map_.erase(it);
    if (o->kind() != T::kKind) {
      put_back(handle, std::move(o));
      return nullptr;
    }
    return std::unique_ptr<T>(static_cast<T*>(o.release()));
  }
  void drop(u32 handle);
  std::size_t size() const { return map_.size(); }

 private:
  std::map<u32, std::unique_ptr<Object>> map_;
  u32 counter_ = 0;
};

// The one output buffer: replaced whole by a producing export's last step.
class Output {
 public:
  void replace(Bytes&& next);
  const u8* ptr() const;
  u32 len() const { return static_cast<u32>(buf_.size()); }
  View view() const { return View(buf_.data(), buf_.size()); }

 private:
  Bytes buf_;
};

Registry& registry();
Output& output();

// Success with a product: the product becomes the output, the result is rc.
inline std::int32_t produce(Bytes&& product, std::int32_t rc = 0) {
  output().replace(std::move(product));
  return rc;
}

}  // namespace corvane
