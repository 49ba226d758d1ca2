#pragma once

// RFC 3339 date-times (section 5.6) of UTC instants.

#include <expected>
#include <string>
#include <string_view>

#include "core/utc_instant.h"

namespace vellum::core {

// The instant as "YYYY-MM-DDThh:mm:ss" (years outside 0000 to 9999 give no RFC 3339 text), a fraction only when
// non-zero (3, 6 or 9 digits), then `offset` ("+00:00" for the sidecar, "Z" for request elements).
[[nodiscard]] std::string rfc3339_utc(UtcInstant instant, std::string_view offset = "+00:00");

// The same with exactly three fraction digits (the instant rounded down to the millisecond).
[[nodiscard]] std::string rfc3339_utc_millis(UtcInstant instant, std::string_view offset);

// Whether the instant falls in the years 0000 to 9999 (UTC), the only ones the text can hold.
[[nodiscard]] bool rfc3339_year_range(UtcInstant instant) noexcept;

// Parses an RFC 3339 date-time ('T', 't' or a blank between date and time; any number of
// fraction digits, nanoseconds kept; 'Z', 'z' or a numeric offset) into the instant it denotes,
// for every year from 0000 to 9999, or the reason it cannot: "premature end of input", "input
// contains invalid characters", "trailing input" or "input is out of range".
[[nodiscard]] std::expected<UtcInstant, std::string> parse_rfc3339(std::string_view text);

} // namespace vellum::core
