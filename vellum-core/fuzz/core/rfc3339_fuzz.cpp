// Fuzzes the RFC 3339 reader; an instant it reads that has a four-digit year in UTC must be
// written and read back to the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/civil_time.h"
#include "core/rfc3339.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellum::core;
    const auto instant = parse_rfc3339(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!instant)
        return 0;
    const int year = utc_civil(instant->seconds()).year;
    if (year >= 0 && year <= 9999 && parse_rfc3339(rfc3339_utc(*instant)) != instant)
        std::abort();
    return 0;
}
