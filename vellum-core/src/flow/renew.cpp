#include "flow/renew.h"

#include <string>

#include "core/rfc3339.h"
#include "ra/records.h"
#include "ra/request_text.h"

namespace vellum::core::flow {

std::optional<UtcInstant> read_service_date(std::string_view text)
{
    const std::string trimmed = ra::trim_unicode_space(text);
    if (auto instant = parse_rfc3339(trimmed))
        return *instant;
    // The form without offset differs from RFC 3339 only by the missing offset and by allowing
    // nothing but "T" between date and time: read it as RFC 3339 in UTC.
    if (trimmed.size() < 11 || trimmed[10] != 'T')
        return std::nullopt;
    if (auto instant = parse_rfc3339(trimmed + "Z"))
        return *instant;
    return std::nullopt;
}

Result<void> check_renewable(const ra::CertificateInfo& info, UtcInstant now)
{
    if (info.authentication_certificate_status == "REVOKED")
        return std::unexpected(
            CoreError::protocol("the existing certificate is revoked; request a new certificate instead"));
    if (info.replaceable)
        return {};
    if (info.replacement_period_start_date) {
        const auto start = read_service_date(*info.replacement_period_start_date);
        if (start && now < *start)
            return std::unexpected(CoreError::not_yet_renewable(*info.replacement_period_start_date));
    }
    if (info.valid_not_after) {
        const auto end = read_service_date(*info.valid_not_after);
        if (end && now > *end)
            return std::unexpected(CoreError::no_longer_renewable());
    }
    return {};
}

} // namespace vellum::core::flow
