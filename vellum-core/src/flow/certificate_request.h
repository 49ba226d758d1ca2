#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/environment.h"
#include "crypto/keys.h"
#include "eid/identity.h"
#include "ra/records.h"

namespace vellum::core::flow {

// A certificate request: what its checkpoint stores, before generateCertificate is sent, and,
// with eHealth's answer in it, what the fetch stage starts from.
struct CertificateRequest {
    eid::EidIdentity identity;
    // The last CN of the contract's DN, unescaped (not the CN of the signing request).
    std::string common_name;
    // The identifier of the new key in upper-case hexadecimal: the name eHealth knows the
    // request by.
    std::string public_key_identifier;
    // The answer's warnings.
    std::vector<ra::AntiPatternWarning> warnings;
    // The new authentication key, shared with whoever writes it to disk.
    crypto::PrivateKey key;
    // When the request was checkpointed.
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> created_at;
    // What the answer says; none until there is one.
    std::optional<bool> automatically_validated;
    Environment environment = Environment::production;
};

} // namespace vellum::core::flow
