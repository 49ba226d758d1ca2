#pragma once

#include <array>
#include <cstdint>

namespace vellum::app {

inline constexpr int window_icon_size = 32;

// The default window icon: the logo as the 32-pixel icon of the desktop entry, RGBA rows top to
// bottom (generated at build time from the logo).
[[nodiscard]] const std::array<std::uint8_t, window_icon_size * window_icon_size * 4>& window_icon_rgba();

} // namespace vellum::app
