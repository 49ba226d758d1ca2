// Fuzzes the RFC 3339 reader; an instant it reads that has a four-digit year in UTC must be
// written and read back to the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/rfc3339.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellum::core;
    const auto instant = parse_rfc3339(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!instant)
        return 0;
    if (rfc3339_year_range(*instant) && parse_rfc3339(rfc3339_utc(*instant)) != instant)
        std::abort();
    return 0;
}
