#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>

namespace vellum::shell::gtk {

// Whether this process can render on a GPU: `dri` (the system's DRM device folder when not
// given) holds a render node ("renderD" and its number) that it may open for reading and writing.
// False when the folder is missing or cannot be read.
[[nodiscard]] bool has_hardware_rendering(const std::filesystem::path& dri = "/dev/dri");

// Makes `settings` paint as the window's web view does: without accelerated compositing where
// `hardware_rendering` is false; otherwise they keep WebKit's default.
void set_rendering_policy(WebKitSettings* settings, bool hardware_rendering = has_hardware_rendering());

} // namespace vellum::shell::gtk
