#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app_handle.h"
#include "shell_plugin.h"

namespace vellum::shell::gtk {

struct DialogOptions {
    // The folder a dialog opens in, asked each time one opens; empty (or no function, or no
    // folder there): where GTK would open it. A folder in the page's options is not taken.
    std::function<std::filesystem::path(const AppHandle&)> start_folder;
};

// The plug-in "dialog": `open` {"options": {"title", "multiple", "directory", "filters":
// [{"name", "extensions"}]}} shows the native open dialog in the options' start folder and
// resolves with the chosen path (a list when `multiple`), or null when the user cancels.
[[nodiscard]] Plugin make_dialog_plugin(DialogOptions options = {});

// The glob patterns of one extension: "*.p12" and, since GTK matches case-sensitively, its
// upper-case form "*.P12" too.
[[nodiscard]] std::vector<std::string> extension_patterns(const std::string& extension);

} // namespace vellum::shell::gtk
