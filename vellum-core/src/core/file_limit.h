#pragma once

#include <cstddef>

namespace vellum::core {

// The largest file a command reads. A keystore holds two keys and a few certificates (under
// 16 KiB); a sidecar is a few hundred bytes. 4 MiB is far above both, yet small enough that a
// hostile file costs no command real memory. What the program writes for itself to read back
// (a sidecar, a final keystore) stays within it too.
inline constexpr std::size_t max_read_size = std::size_t{4} << 20;

} // namespace vellum::core
