#pragma once

// Whether eHealth's description of a certificate allows renewing it now.

#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/utc_instant.h"
#include "ra/records.h"

namespace vellum::core::flow {

// A date of the certificate service, trimmed of white space at both ends: an RFC 3339
// date-time with an offset, else "YYYY-MM-DDTHH:MM:SS" with an optional fraction and no
// offset, taken as UTC. None for any other text.
[[nodiscard]] std::optional<UtcInstant> read_service_date(std::string_view text);

// In this order: `protocol` "the existing certificate is revoked; request a new certificate
// instead" for the status "REVOKED" (exactly); unless the certificate is replaceable,
// `not_yet_renewable` (with the period's start text as received) when `now` is before a
// readable replacementPeriodStartDate, and `no_longer_renewable` when `now` is after a
// readable validNotAfter. Unreadable or absent dates are not looked at.
[[nodiscard]] Result<void> check_renewable(const ra::CertificateInfo& info, UtcInstant now);

} // namespace vellum::core::flow
