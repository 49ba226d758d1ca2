#pragma once

// An instant given by its civil date and time in UTC, for the tests' tables.

#include <chrono>

namespace vellum::tests {

inline std::chrono::sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s)
{
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

} // namespace vellum::tests
