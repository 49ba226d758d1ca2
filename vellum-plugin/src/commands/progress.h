#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_handle.h"

namespace vellum::plugin {

inline constexpr std::string_view progress_event = "vellum://progress";

// How far a long command is; the name is what the page receives.
enum class ProgressStep : std::uint8_t {
    reading_card,
    fetching_qualities,
    fetching_certificate_info,
    generating_contract,
    generating_keys,
    submitting_csr,
    fetching_certificate,
    etk_start,
    etk_complete,
    etk_activate,
    building_p12,
    done,
};

inline constexpr std::array<std::string_view, 12> progress_step_names = {
    "reading_card",  "fetching_qualities", "fetching_certificate_info", "generating_contract",
    "generating_keys", "submitting_csr",   "fetching_certificate",      "etk_start",
    "etk_complete",  "etk_activate",       "building_p12",              "done",
};

[[nodiscard]] constexpr std::string_view progress_step_name(ProgressStep step) noexcept
{
    return progress_step_names[static_cast<std::size_t>(step)];
}

// Called by a flow at each step; never fails, never waits for the page.
using ProgressReporter = std::function<void(ProgressStep)>;

// The payload of "vellum://progress": {"step":NAME}.
[[nodiscard]] nlohmann::json progress_payload(ProgressStep step);

// Sends the progress event to every listener; nothing waits for the page.
void emit_progress(shell::AppHandle& app, ProgressStep step);

// A reporter for one command.
[[nodiscard]] ProgressReporter make_progress_reporter(std::shared_ptr<shell::AppHandle> app);

} // namespace vellum::plugin
