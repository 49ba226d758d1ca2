#include "core/civil_time.h"

#include <array>
#include <ctime>

namespace vellum::core {

namespace {

using std::chrono::sys_seconds;

// The local offset from UTC in force at the instant, in seconds.
long local_offset(sys_seconds instant) noexcept
{
    const std::time_t t = instant.time_since_epoch().count();
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr)
        return 0;
    return local.tm_gmtoff;
}

} // namespace

CivilTime utc_civil(sys_seconds instant) noexcept
{
    using namespace std::chrono;
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss time{instant - day};
    return CivilTime{static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()),
                     static_cast<unsigned>(time.hours().count()),
                     static_cast<unsigned>(time.minutes().count()),
                     static_cast<unsigned>(time.seconds().count())};
}

std::optional<sys_seconds> from_utc_civil(const CivilTime& civil) noexcept
{
    using namespace std::chrono;
    const year_month_day date{year{civil.year}, month{civil.month}, day{civil.day}};
    if (!date.ok() || civil.hour > 23 || civil.minute > 59 || civil.second > 59)
        return std::nullopt;
    return sys_days{date} + hours{civil.hour} + minutes{civil.minute} + seconds{civil.second};
}

CivilTime local_civil(sys_seconds instant) noexcept
{
    // localtime_r alone does not look at TZ again once it has been read.
    ::tzset();
    return utc_civil(instant + std::chrono::seconds{local_offset(instant)});
}

std::optional<sys_seconds> from_local_civil(const CivilTime& civil) noexcept
{
    const auto as_utc = from_utc_civil(civil);
    if (!as_utc)
        return std::nullopt;
    ::tzset();
    // The offsets in force a day before and a day after cover any change of offset around this
    // local time; each one that gives back this local time is a match.
    constexpr std::chrono::seconds day{86400};
    const std::array<long, 3> offsets{local_offset(*as_utc - day), local_offset(*as_utc), local_offset(*as_utc + day)};
    std::optional<sys_seconds> match;
    for (const long offset : offsets) {
        const sys_seconds candidate = *as_utc - std::chrono::seconds{offset};
        if (local_offset(candidate) != offset || candidate == match)
            continue;
        if (match)
            return std::nullopt;
        match = candidate;
    }
    return match;
}

} // namespace vellum::core
