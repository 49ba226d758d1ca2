#pragma once

#include <optional>
#include <string>

#include "app_handle.h"

namespace vellum::plugin {

// The plug-in "vellum" as the shell registers it; `from` goes into the client identity.
[[nodiscard]] shell::Plugin make_vellum_plugin(std::optional<std::string> from = std::nullopt);

} // namespace vellum::plugin
