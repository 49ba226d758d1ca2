#pragma once

// Whether eHealth's description of a certificate allows renewing it now, and whether the card
// in the reader is its holder's.

#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/utc_instant.h"
#include "crypto/keys.h"
#include "eid/card_session.h"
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

// Whether an eHealth certificate names this SSIN as its holder: every SSIN its subject gives (an
// OU or a CN of "SSIN=" and the number, the CN perhaps followed by a comma and an application;
// a serialNumber of the number alone) is this one, and it gives one. Otherwise `protocol`
// "the keystore's certificate is not the card holder's (...)", naming both.
[[nodiscard]] Result<void> check_same_holder(const crypto::Certificate& certificate, std::string_view ssin);

// check_same_holder against the national number of the card's identity file (no PIN asked).
[[nodiscard]] Result<void> check_card_holder(const eid::CardSession& card, const crypto::Certificate& certificate);

} // namespace vellum::core::flow
