#pragma once

#include <glib-object.h>

#include <memory>

namespace vellum::shell::gtk {

struct GObjectUnref {
    void operator()(gpointer p) const noexcept { g_object_unref(p); }
};

// Owns one reference of a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

} // namespace vellum::shell::gtk
