#pragma once

#include <string>
#include <vector>

#include "app_handle.h"

namespace vellum::shell::gtk {

// The plug-in "dialog": `open` {"options": {"title", "multiple", "directory", "filters":
// [{"name", "extensions"}]}} shows the native open dialog and resolves with the chosen path
// (a list when `multiple`), or null when the user cancels.
[[nodiscard]] Plugin make_dialog_plugin();

// The glob patterns of one extension: "*.p12" and, since GTK matches case-sensitively, its
// upper-case form "*.P12" too.
[[nodiscard]] std::vector<std::string> extension_patterns(const std::string& extension);

} // namespace vellum::shell::gtk
