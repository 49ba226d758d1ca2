#pragma once

#include <string>

namespace vellum::core::ra {

// "_" + a random version-4 UUID, lower-case hyphenated (37 characters), from getrandom(2).
// Throws std::system_error only if the kernel's random source cannot deliver 16 bytes.
[[nodiscard]] std::string new_message_id();

} // namespace vellum::core::ra
