#pragma once

// The log target of the plug-in's warnings, and a warning logged under it.

#include <string_view>

#include "app_handle.h"

namespace vellum::plugin {

inline constexpr std::string_view desktop_log_target = "vellum_plugin::commands::desktop";

// Logs at level Warn under the target "vellum_plugin::commands::desktop".
inline void log_warning(shell::AppHandle& app, std::string_view message)
{
    app.log(shell::LogLevel::warn, desktop_log_target, message);
}

} // namespace vellum::plugin
