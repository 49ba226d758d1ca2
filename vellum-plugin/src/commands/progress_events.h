#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "flow/progress.h"

namespace vellum::plugin {

inline constexpr std::string_view progress_event = "vellum://progress";

// The steps and the reporter belong to the flows of the core; the plug-in sends them as events.
using core::flow::progress_step_name;
using core::flow::progress_step_names;
using core::flow::ProgressReporter;
using core::flow::ProgressStep;

// The payload of "vellum://progress": {"step":NAME}.
[[nodiscard]] nlohmann::ordered_json progress_payload(ProgressStep step);

// Sends the progress event to every listener; nothing waits for the page.
void emit_progress(shell::AppHandle& app, ProgressStep step);

// A reporter for one command.
[[nodiscard]] ProgressReporter make_progress_reporter(std::shared_ptr<shell::AppHandle> app);

} // namespace vellum::plugin
