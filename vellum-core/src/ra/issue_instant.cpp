/*
 * Formats the system clock's current time as an RFC 3339 UTC text ending in "Z".
 */
#include "ra/issue_instant.h"

#include <chrono>

#include "core/rfc3339.h"

namespace vellum::core::ra {

std::string issue_instant_now()
{
    return rfc3339_utc_millis(std::chrono::system_clock::now(), "Z");
}

} // namespace vellum::core::ra
