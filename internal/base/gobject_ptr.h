#pragma once

// Owned GObject references, released with g_object_unref when their owner goes. Header-only: only
// packages that link GLib include it.

#include <glib-object.h>

#include <memory>

namespace fenwyr::base {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace fenwyr::base
