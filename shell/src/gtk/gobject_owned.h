// The owner's side of a GObject reference kept past one call (the ones inside a call are g_autoptr).
#pragma once
#include <glib-object.h>

#include <memory>

namespace norvo {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectOwned = std::unique_ptr<T, GObjectUnref>;

}  // namespace norvo
