#pragma once

#include <string>

namespace vellum::core::ra {

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (always three fraction digits).
[[nodiscard]] std::string issue_instant_now();

} // namespace vellum::core::ra
