#pragma once

// Calendar dates and clock times of instants: in UTC by the proleptic Gregorian calendar, and
// in the computer's local time zone by the C library (the TZ variable when set, a zone name or
// a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3"; else the system's zone).

#include <chrono>
#include <optional>

namespace vellum::core {

struct CivilTime {
    int year = 1970;
    unsigned month = 1; // 1 to 12
    unsigned day = 1;   // 1 to 31
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0; // 0 to 59

    friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// The date and time in UTC.
[[nodiscard]] CivilTime utc_civil(std::chrono::sys_seconds instant) noexcept;

// The instant of a date and time in UTC; none for a date or time that does not exist.
[[nodiscard]] std::optional<std::chrono::sys_seconds> from_utc_civil(const CivilTime& civil) noexcept;

// The date and time in the local zone at that instant (with the offset then in force).
[[nodiscard]] CivilTime local_civil(std::chrono::sys_seconds instant) noexcept;

// The one instant whose local date and time these are. None when the local time occurs twice
// (the hour repeated when summer time ends), never (the hour skipped when it begins), or does
// not exist.
[[nodiscard]] std::optional<std::chrono::sys_seconds> from_local_civil(const CivilTime& civil) noexcept;

} // namespace vellum::core
