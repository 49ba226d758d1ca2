#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace vellum::core {

// An instant in UTC to the nanosecond, over the whole range of RFC 3339 dates (years 0000 to
// 9999) and far beyond. A 64-bit count of nanoseconds covers only the years 1677 to 2262, so
// the instant is kept as whole seconds since 1970 and the nanoseconds into that second.
class UtcInstant {
public:
    constexpr UtcInstant() = default;

    // Any system-clock time point, whatever its precision down to the nanosecond.
    template <class Duration>
    constexpr UtcInstant(std::chrono::sys_time<Duration> t) // NOLINT(google-explicit-constructor)
        : UtcInstant(std::chrono::floor<std::chrono::seconds>(t), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                      t - std::chrono::floor<std::chrono::seconds>(t)))
    {
    }

    // Seconds and a sub-second part of any size or sign, carried into the seconds.
    constexpr UtcInstant(std::chrono::sys_seconds seconds, std::chrono::nanoseconds subsecond)
    {
        const auto carry = std::chrono::floor<std::chrono::seconds>(subsecond);
        m_seconds = seconds + carry;
        m_nanoseconds = static_cast<std::uint32_t>((subsecond - carry).count());
    }

    // The whole second the instant lies in (rounded down).
    [[nodiscard]] constexpr std::chrono::sys_seconds seconds() const noexcept { return m_seconds; }
    // 0 to 999 999 999.
    [[nodiscard]] constexpr std::chrono::nanoseconds subsecond() const noexcept
    {
        return std::chrono::nanoseconds{m_nanoseconds};
    }

    friend constexpr auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
    friend constexpr bool operator==(const UtcInstant&, const UtcInstant&) = default;

private:
    std::chrono::sys_seconds m_seconds{};
    std::uint32_t m_nanoseconds = 0;
};

} // namespace vellum::core
