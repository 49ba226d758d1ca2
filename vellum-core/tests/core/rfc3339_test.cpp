// RFC 3339 date-times of UTC instants: written and read.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "core/rfc3339.h"

namespace vellum::core {
namespace {

using namespace std::chrono;

// Checks that rfc3339_utc writes a UTC instant that parse_rfc3339 reads back unchanged, which text
// forms the parser accepts or rejects and with which reason, and which instants rfc3339_year_range
// admits. at builds a UtcInstant from calendar fields as whole seconds plus a separate nanosecond
// count, so tests can name instants far outside the range that 64-bit nanoseconds can hold.
// Parsing applies the offset, truncates fraction digits past nine, and carries a leap second into
// the next minute.
UtcInstant at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0)
{
    return UtcInstant{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s}, nanoseconds{ns}};
}

// The fraction is written with the fewest digits in groups of three that hold the nanoseconds
// exactly: 120'000'000 gives ".120", 123'456'000 gives ".123456", 1 gives ".000000001", and zero
// writes no fraction.
TEST(Rfc3339, WrittenFractions)
{
    struct Case {
        std::int64_t ns;
        const char* text;
    };
    const Case cases[] = {
        {0, "2025-03-14T09:15:30+00:00"},
        {120'000'000, "2025-03-14T09:15:30.120+00:00"},
        {123'456'000, "2025-03-14T09:15:30.123456+00:00"},
        {1, "2025-03-14T09:15:30.000000001+00:00"},
        {999'999'999, "2025-03-14T09:15:30.999999999+00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const UtcInstant instant = at(2025, 3, 14, 9, 15, 30, c.ns);
        EXPECT_EQ(rfc3339_utc(instant), c.text);
        EXPECT_EQ(parse_rfc3339(c.text), instant);
    }
    // Before 1970 the nanoseconds stay a positive count on top of the second, so half a second
    // before midnight reads ".500".
    EXPECT_EQ(rfc3339_utc(at(1969, 12, 31, 23, 59, 59, 500'000'000)), "1969-12-31T23:59:59.500+00:00");
    EXPECT_EQ(rfc3339_utc(at(1, 1, 1, 0, 0, 0, 1)), "0001-01-01T00:00:00.000000001+00:00");
    EXPECT_EQ(rfc3339_utc(at(9999, 12, 31, 23, 59, 59, 10'000)), "9999-12-31T23:59:59.000010+00:00");
    // A second argument replaces the default "+00:00" suffix.
    EXPECT_EQ(rfc3339_utc(at(2026, 1, 5, 9, 7, 3, 120'000'000), "Z"), "2026-01-05T09:07:03.120Z");
    // The millisecond form always writes three digits and truncates: 999'999 ns is under a
    // millisecond, so ".000".
    EXPECT_EQ(rfc3339_utc_millis(at(2026, 1, 5, 9, 7, 3, 999'999), "Z"), "2026-01-05T09:07:03.000Z");
}

TEST(Rfc3339, ParsedForms)
{
    struct Case {
        const char* text;
        std::expected<UtcInstant, std::string> expected;
    };
    const UtcInstant base = at(2025, 3, 14, 9, 15, 30);
    // Builds the expected failure carrying the parser's reason text.
    const auto fail = [](const char* reason) { return std::unexpected(std::string(reason)); };
    // Offsets are subtracted: 10:15:30+01:00 and 05:45:30-03:30 both give 09:15:30 UTC. Digits
    // past the ninth are dropped, not rounded. Each failure names one of four reasons: input ends
    // too soon, a wrong character, extra text after a valid date-time, or a field out of range. An
    // offset can move year 0001 back into year 0000.
    const Case cases[] = {
        {"2025-03-14T09:15:30Z", base},
        {"2025-03-14t09:15:30z", base},
        {"2025-03-14 09:15:30+00:00", base},
        {"2025-03-14T10:15:30+01:00", base},
        {"2025-03-14T05:45:30-03:30", base},
        {"2025-03-14T09:15:30.1234567891234Z", at(2025, 3, 14, 9, 15, 30, 123'456'789)},
        {"2025-03-14T23:59:60Z", at(2025, 3, 15, 0, 0, 0)},
        {"", fail("premature end of input")},
        {"2025-03-14", fail("premature end of input")},
        {"2025-03-14T09:15", fail("premature end of input")},
        {"2025-03-14T09:15:30", fail("premature end of input")},
        {"2025-03-14T09:15:30.", fail("premature end of input")},
        {"2025-03-14T09:15:30+01", fail("premature end of input")},
        {"2025-03-14T09:15:30+01:0", fail("premature end of input")},
        {"2025/03/14T09:15:30Z", fail("input contains invalid characters")},
        {"2025-03-14X09:15:30Z", fail("input contains invalid characters")},
        {"2025-3-14T09:15:30Z", fail("input contains invalid characters")},
        {"2025-03-14T09:15:30.Z", fail("input contains invalid characters")},
        {"2025-03-14T09:15:30 +01:00", fail("input contains invalid characters")},
        {"2025-03-14T09:15:30+0100", fail("input contains invalid characters")},
        {"2025-03-14T09:15:30Zx", fail("trailing input")},
        {"2025-03-14T09:15:30+01:00:00", fail("trailing input")},
        {"2025-13-14T09:15:30Z", fail("input is out of range")},
        {"2025-02-30T09:15:30Z", fail("input is out of range")},
        {"2025-03-14T24:00:00Z", fail("input is out of range")},
        {"2025-03-14T09:60:00Z", fail("input is out of range")},
        {"2025-03-14T09:15:61Z", fail("input is out of range")},
        {"2025-03-14T09:15:30+24:00", fail("input is out of range")},
        {"2025-03-14T09:15:30+01:60", fail("input is out of range")},
        // Every four-digit year, beyond what 64 bits of nanoseconds hold (1677 to 2262).
        {"0001-01-01T00:00:00Z", at(1, 1, 1, 0, 0, 0)},
        {"0000-03-01T00:00:00Z", at(0, 3, 1, 0, 0, 0)},
        {"1600-01-01T00:00:00Z", at(1600, 1, 1, 0, 0, 0)},
        {"1677-09-21T00:12:43.145224191Z", at(1677, 9, 21, 0, 12, 43, 145'224'191)},
        {"2262-04-11T23:47:16.854775808Z", at(2262, 4, 11, 23, 47, 16, 854'775'808)},
        {"2300-01-01T00:00:00Z", at(2300, 1, 1, 0, 0, 0)},
        {"9999-12-31T23:59:59.999999999Z", at(9999, 12, 31, 23, 59, 59, 999'999'999)},
        {"9999-12-31T23:59:60Z", at(10000, 1, 1, 0, 0, 0)},
        {"0001-01-01T00:00:00+01:00", at(0, 12, 31, 23, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_rfc3339(c.text), c.expected);
    }
}

// rfc3339_year_range is true only for instants whose UTC year lies from 0000 to 9999, whatever the
// size of the second count.
TEST(Rfc3339, YearRangeAtItsEdgesAndFarBeyond)
{
    struct Case {
        const char* name;
        UtcInstant instant;
        bool in_range;
    };
    // Builds an instant from seconds since 1970 with no fraction.
    const auto seconds_since_1970 = [](std::int64_t s) { return UtcInstant{sys_seconds{seconds{s}}, nanoseconds{0}}; };
    // 2^32 days after 2026-01-01: a calendar reckoned in 32 bits of days lands on that day again.
    const std::int64_t wrapped = (std::int64_t{1} << 32) * 86400 + 1'767'225'600;
    // The extreme rows use the smallest and largest 64-bit second counts, which must give false
    // rather than a wrapped year inside the range.
    const Case cases[] = {
        {"first instant of year 0000", at(0, 1, 1, 0, 0, 0), true},
        {"last nanosecond of year 9999", at(9999, 12, 31, 23, 59, 59, 999'999'999), true},
        {"last nanosecond before year 0000", at(-1, 12, 31, 23, 59, 59, 999'999'999), false},
        {"first instant of year 10000", at(10000, 1, 1, 0, 0, 0), false},
        {"2026 plus 2^32 days", seconds_since_1970(wrapped), false},
        {"1970 minus 2^32 days", seconds_since_1970(-(std::int64_t{1} << 32) * 86400), false},
        {"latest second", seconds_since_1970(std::numeric_limits<std::int64_t>::max()), false},
        {"earliest second", seconds_since_1970(std::numeric_limits<std::int64_t>::min()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rfc3339_year_range(c.instant), c.in_range);
    }
}

} // namespace
} // namespace vellum::core
