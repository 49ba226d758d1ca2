#pragma once

#include <vector>

#include "core/environment.h"
#include "core/error.h"
#include "eid/card_session.h"
#include "eid/pin.h"
#include "flow/progress.h"
#include "ra/reply.h"

namespace vellum::core::flow {

// Every certificate of the card holder, asked with a request signed by the authentication key.
[[nodiscard]] Result<std::vector<ra::CertificateInfo>> list_certificates(const eid::CardSession& card,
                                                                         Environment environment,
                                                                         const eid::SharedPinProvider& pin_provider,
                                                                         const ProgressReporter& progress);

} // namespace vellum::core::flow
