#pragma once

// The JSON form of a certificate as the certificate service describes it.

#include <nlohmann/json.hpp>

#include "ra/records.h"

namespace vellum::plugin {

// One object, keys always present in this order: requestedDate, publicKeyIdentifier,
// authenticationCertificateStatus, etkStatus, automaticallyValidated, revocable, replaceable,
// replacementPeriodStartDate, serialNumber, dn, issuerDn, validNotBefore, validNotAfter,
// baseServiceUsages. Absent texts are null; texts as the service sent them.
[[nodiscard]] nlohmann::ordered_json certificate_info_json(const core::ra::CertificateInfo& info);

} // namespace vellum::plugin
