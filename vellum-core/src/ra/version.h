#pragma once

// The certificate-manager version that the eHealth platform publishes on its web host.

#include <string>
#include <string_view>

#include "core/environment.h"
#include "core/error.h"
#include "ra/records.h"
#include "ra/transport.h"

namespace vellum::core::ra {

inline constexpr std::string_view version_file_path = "/JWS/DORI/version.txt";

// The environment's web origin (from the client's settings) + "/JWS/DORI/version.txt".
[[nodiscard]] std::string version_file_url(const RaClient& client, Environment environment);

// Trims Unicode white space at both ends; "2023.2.0" is rsa_2048, "2025.1.0" ec_p384,
// anything else (the empty text included) update_required. Byte-exact, no ordering.
[[nodiscard]] ManagerVersion classify_server_version(std::string_view text);

// GETs the version file through the client and classifies it. Fails with
// `version_unreachable` "{url}: {client error}" (not sent, no answer, body unreadable) or
// "{url}: HTTP {status}" (status outside 200-299; the body is ignored) or "{url}: document type
// declaration not allowed" (a page, HTML or XML, in place of the file), or `update_required`
// with the trimmed text when it is neither known version.
[[nodiscard]] Result<ManagerVersion> check_server_version(RaClient& client, Environment environment);

} // namespace vellum::core::ra
