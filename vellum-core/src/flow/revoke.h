#pragma once

#include <string>

#include "core/environment.h"
#include "core/error.h"
#include "eid/card_session.h"
#include "eid/pin.h"
#include "flow/progress.h"
#include "ra/records.h"

namespace vellum::core::flow {

// The revocation contract from the service (unsigned), then the revocation carrying it, signed
// with the card's non-repudiation key.
[[nodiscard]] Result<void> revoke_certificate(const eid::CardSession& card, Environment environment,
                                              const std::string& public_key_identifier, ra::RevocationReason reason,
                                              const eid::SharedPinProvider& pin_provider,
                                              const ProgressReporter& progress);

} // namespace vellum::core::flow
