#pragma once

// What a keystore path argument says of itself (its file name, its environment), and the
// removal of what lies beside it.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/plugin_error.h"
#include "core/environment.h"

namespace vellum::plugin {

// The path's last component as text; empty when there is none or it is no valid UTF-8.
[[nodiscard]] std::string keystore_name_text(std::string_view path);

// Acceptance when the name ends with ".acc-p12" (case-sensitive), production otherwise.
[[nodiscard]] core::Environment environment_of_keystore_name(std::string_view name) noexcept;

// Removes what stands at the path (a link itself, never its target; never a directory).
// Nothing there is no failure; a failure gives the system's error.
[[nodiscard]] SystemResult<void> remove_if_present(const std::filesystem::path& path);

} // namespace vellum::plugin
