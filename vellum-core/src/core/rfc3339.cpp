/*
 * Parses RFC 3339 date-time text into a UtcInstant and formats instants back as text. A Scanner
 * consumes the input from the front. Each step either advances or yields one of four fixed reason
 * strings, which the VELLUM_SCAN macros turn into the parser's std::string error and return at
 * once. Formatting goes through date_and_time, which converts the whole seconds with utc_civil;
 * the callers then append a fraction and an offset. rfc3339_year_range tells whether an instant's
 * year fits the four-digit field those formats write.
 */
#include "core/rfc3339.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "core/civil_time.h"

namespace vellum::core {

namespace {

// These four texts are the only errors parse_rfc3339 returns, word for word as the header lists
// them.
constexpr std::string_view too_short = "premature end of input";
constexpr std::string_view invalid = "input contains invalid characters";
constexpr std::string_view too_long = "trailing input";
constexpr std::string_view out_of_range = "input is out of range";

using ParseStep = std::expected<void, std::string_view>;

// A view that only shrinks from the front; number and expect leave it unchanged when they fail,
// and the parser returns at once in that case.
class Scanner {
public:
    explicit Scanner(std::string_view s) : m_s(s) {}
    [[nodiscard]] bool empty() const { return m_s.empty(); }
    [[nodiscard]] char peek() const { return m_s.front(); }
    void skip(std::size_t n) { m_s.remove_prefix(n); }
    [[nodiscard]] std::string_view rest() const { return m_s; }

    // Exactly `digits` decimal digits.
    std::expected<int, std::string_view> number(std::size_t digits)
    {
        // Length is checked before any digit, so "1a" read as four digits reports premature end
        // rather than invalid characters.
        if (m_s.size() < digits)
            return std::unexpected(too_short);
        int n = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char c = m_s[i];
            if (c < '0' || c > '9')
                return std::unexpected(invalid);
            // Every call asks for two or four digits, so n stays below 10000 and cannot overflow.
            n = n * 10 + (c - '0');
        }
        m_s.remove_prefix(digits);
        return n;
    }
    ParseStep expect(char c)
    {
        if (m_s.empty())
            return std::unexpected(too_short);
        if (m_s.front() != c)
            return std::unexpected(invalid);
        m_s.remove_prefix(1);
        return {};
    }

private:
    std::string_view m_s;
};

// Declares var_r and then the int var, so each use needs a distinct name, and the enclosing
// function must return std::expected with a std::string error.
#define VELLUM_SCAN(var, expr)                                                                                         \
    auto var##_r = (expr);                                                                                             \
    if (!var##_r)                                                                                                      \
        return std::unexpected(std::string(var##_r.error()));                                                          \
    const int var = *var##_r

// step_r is scoped to the if statement, so repeated uses in one function do not collide.
#define VELLUM_SCAN_STEP(expr)                                                                                         \
    if (auto step_r = (expr); !step_r)                                                                                 \
    return std::unexpected(std::string(step_r.error()))

// Years are padded to four digits; a year outside 0000 to 9999 does not fit that field, which is
// what rfc3339_year_range detects.
std::string date_and_time(UtcInstant instant)
{
    const CivilTime c = utc_civil(instant.seconds());
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

} // namespace

std::expected<UtcInstant, std::string> parse_rfc3339(std::string_view input)
{
    Scanner s(input);
    VELLUM_SCAN(year, s.number(4));
    VELLUM_SCAN_STEP(s.expect('-'));
    VELLUM_SCAN(month, s.number(2));
    // Only the range 1 to 31 is checked here; whether the day exists in its month (2023-02-30) is
    // left to date.ok() once the whole text has been read.
    if (month < 1 || month > 12)
        return std::unexpected(std::string(out_of_range));
    VELLUM_SCAN_STEP(s.expect('-'));
    VELLUM_SCAN(day, s.number(2));
    if (day < 1 || day > 31)
        return std::unexpected(std::string(out_of_range));
    if (s.empty())
        return std::unexpected(std::string(too_short));
    // Accepts three separators, so this is checked by hand rather than with expect.
    if (s.peek() != 'T' && s.peek() != 't' && s.peek() != ' ')
        return std::unexpected(std::string(invalid));
    s.skip(1);
    VELLUM_SCAN(hour, s.number(2));
    if (hour > 23)
        return std::unexpected(std::string(out_of_range));
    VELLUM_SCAN_STEP(s.expect(':'));
    VELLUM_SCAN(minute, s.number(2));
    if (minute > 59)
        return std::unexpected(std::string(out_of_range));
    VELLUM_SCAN_STEP(s.expect(':'));
    VELLUM_SCAN(second, s.number(2));
    // 60 is accepted in any minute as a leap second, with no check that the time is 23:59.
    if (second > 60)
        return std::unexpected(std::string(out_of_range));

    std::int64_t nanos = 0;
    if (!s.empty() && s.peek() == '.') {
        s.skip(1);
        std::size_t digits = 0;
        // All fraction digits are consumed but only the first nine are kept, truncated rather than
        // rounded: ".1234567891" gives 123456789 ns.
        while (!s.empty() && s.peek() >= '0' && s.peek() <= '9') {
            if (digits < 9)
                nanos = nanos * 10 + (s.peek() - '0');
            ++digits;
            s.skip(1);
        }
        // A dot with no digit after it is premature end at the end of input, and invalid
        // characters otherwise.
        if (digits == 0)
            return std::unexpected(std::string(s.empty() ? too_short : invalid));
        // Scales up to nanoseconds: ".5" has one digit, so 5 is multiplied by 10 eight times,
        // giving 500000000.
        for (std::size_t i = digits; i < 9; ++i)
            nanos *= 10;
    }

    int offset_seconds = 0;
    // The offset is mandatory: text that stops after the seconds or the fraction is premature end.
    if (s.empty())
        return std::unexpected(std::string(too_short));
    if (s.peek() == 'Z' || s.peek() == 'z') {
        s.skip(1);
    } else {
        bool negative = false;
        if (s.peek() == '+') {
            s.skip(1);
        } else if (s.peek() == '-') {
            negative = true;
            s.skip(1);
        } else if (s.rest().starts_with("\u2212")) {
            negative = true;
            s.skip(3);
        } else {
            return std::unexpected(std::string(invalid));
        }
        VELLUM_SCAN(offset_hours, s.number(2));
        VELLUM_SCAN_STEP(s.expect(':'));
        // Offset minutes from 60 to 99 are refused as out of range before number() reads them; a
        // non-digit there falls through to number() and reports invalid characters.
        if (s.rest().size() < 2)
            return std::unexpected(std::string(too_short));
        const char m1 = s.rest()[0];
        const char m2 = s.rest()[1];
        if (m1 >= '6' && m1 <= '9' && m2 >= '0' && m2 <= '9')
            return std::unexpected(std::string(out_of_range));
        VELLUM_SCAN(offset_minutes, s.number(2));
        if (offset_hours > 23)
            return std::unexpected(std::string(out_of_range));
        // Example: "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800; subtracting that at the return
        // turns 10:00 local into 15:30 UTC.
        offset_seconds = (offset_hours * 60 + offset_minutes) * 60 * (negative ? -1 : 1);
    }
    if (!s.empty())
        return std::unexpected(std::string(too_long));

    using namespace std::chrono;
    // Four digits keep the year within 0 to 9999, which chrono::year holds.
    const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok())
        return std::unexpected(std::string(out_of_range));
    // A leap second (hh:mm:60) is the last second of its minute, one second long.
    const sys_seconds local = sys_days{date} + hours{hour} + minutes{minute} + seconds{std::min(second, 59)};
    // For 23:59:60 the whole seconds stay at 23:59:59, and the leap second goes into the subsecond
    // argument, which can then reach one second or more.
    const nanoseconds extra = second == 60 ? seconds{1} : seconds{0};
    // Subtracting the offset turns the local wall time into UTC.
    return UtcInstant(local - seconds{offset_seconds}, nanoseconds{nanos} + extra);
}

bool rfc3339_year_range(UtcInstant instant) noexcept
{
    // Compared as seconds: the calendar of a date millions of years away wraps round into
    // an ordinary year.
    using namespace std::chrono;
    // Both bounds are inclusive: 0000-01-01T00:00:00 through 9999-12-31T23:59:59.
    constexpr sys_seconds first = sys_days{year{0} / January / 1};
    constexpr sys_seconds last = sys_days{year{9999} / December / 31} + days{1} - seconds{1};
    return instant.seconds() >= first && instant.seconds() <= last;
}

std::string rfc3339_utc(UtcInstant instant, std::string_view offset)
{
    std::string out = date_and_time(instant);
    const auto nanos = instant.subsecond().count();
    if (nanos != 0) {
        // Picks the shortest of 3, 6 or 9 digits that loses nothing: 120000000 ns gives ".120",
        // 120500000 gives ".120500", and 1 gives ".000000001".
        if (nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            out += fmt::format(".{:06}", nanos / 1'000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    out += offset;
    return out;
}

std::string rfc3339_utc_millis(UtcInstant instant, std::string_view offset)
{
    // Always three digits, truncated: 999999999 ns gives ".999", and zero gives ".000".
    return fmt::format("{}.{:03}{}", date_and_time(instant), instant.subsecond().count() / 1'000'000, offset);
}

} // namespace vellum::core
