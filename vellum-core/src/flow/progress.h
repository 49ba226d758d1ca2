#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vellum::core::flow {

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
    "reading_card",         "fetching_qualities", "fetching_certificate_info",
    "generating_contract",  "generating_keys",    "submitting_csr",
    "fetching_certificate", "etk_start",          "etk_complete",
    "etk_activate",         "building_p12",       "done",
};

[[nodiscard]] constexpr std::string_view progress_step_name(ProgressStep step) noexcept
{
    return progress_step_names[static_cast<std::size_t>(step)];
}

// Called by a flow at each step; never fails, never waits for the page.
using ProgressReporter = std::function<void(ProgressStep)>;

} // namespace vellum::core::flow
