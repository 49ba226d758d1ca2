#include "commands/renewal_rules.h"

#include <string>

#include "ra/model.h"

namespace vellum::plugin {

std::optional<core::flow::UtcInstant> read_service_date(std::string_view text)
{
    const std::string trimmed = core::ra::trim_unicode_space(text);
    if (auto instant = core::flow::parse_rfc3339(trimmed))
        return *instant;
    // The form without offset differs from RFC 3339 only by the missing offset and by allowing
    // nothing but "T" between date and time: read it as RFC 3339 in UTC.
    if (trimmed.size() < 11 || trimmed[10] != 'T')
        return std::nullopt;
    if (auto instant = core::flow::parse_rfc3339(trimmed + "Z"))
        return *instant;
    return std::nullopt;
}

core::Result<void> check_renewable(const core::ra::CertificateInfo& info, core::flow::UtcInstant now)
{
    if (info.authentication_certificate_status == "REVOKED")
        return std::unexpected(
            core::CoreError::protocol("the existing certificate is revoked; request a new certificate instead"));
    if (info.replaceable)
        return {};
    if (info.replacement_period_start_date) {
        const auto start = read_service_date(*info.replacement_period_start_date);
        if (start && now < *start)
            return std::unexpected(core::CoreError::not_yet_renewable(*info.replacement_period_start_date));
    }
    if (info.valid_not_after) {
        const auto end = read_service_date(*info.valid_not_after);
        if (end && now > *end)
            return std::unexpected(core::CoreError::no_longer_renewable());
    }
    return {};
}

} // namespace vellum::plugin
