#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/environment.h"
#include "crypto/keys.h"
#include "eid/identity.h"
#include "ra/model.h"

namespace vellum::core::flow {

// A certificate request that eHealth has accepted: what the checkpoint stores and what the
// fetch stage starts from.
struct SubmittedRequest {
    eid::EidIdentity identity;
    // The last CN of the contract's DN, unescaped (not the CN of the signing request).
    std::string common_name;
    // The reply's PublicKeyIdentifier text, untrimmed.
    std::string public_key_identifier;
    std::vector<ra::AntiPatternWarning> warnings;
    // The new authentication key, shared with whoever writes it to disk.
    crypto::PrivateKey key;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> created_at;
    bool automatically_validated = false;
    Environment environment = Environment::production;
};

} // namespace vellum::core::flow
