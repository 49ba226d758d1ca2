#pragma once

#include <optional>
#include <string>

namespace vellum::core::ra {

// What the HTTP client tells eHealth about itself: the User-Agent header and, when present,
// the From header.
struct ClientIdentity {
    std::string user_agent;
    std::optional<std::string> from;

    friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

// {"vellum-core/0.1.0", none}: what the client sends when no identity was ever stored.
[[nodiscard]] ClientIdentity default_client_identity();

// Stores the process-wide identity once; a later store is discarded (gives false).
bool set_client_identity(ClientIdentity identity);

// The stored identity, or the default one when none was stored.
[[nodiscard]] ClientIdentity client_identity();

} // namespace vellum::core::ra
