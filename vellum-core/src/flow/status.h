#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/environment.h"
#include "core/error.h"
#include "ra/reply.h"

namespace vellum::core::flow {

// What eHealth says of the keystore's certificate, asked with the keystore's own key. A
// pending keystore is refused before anything is sent.
[[nodiscard]] Result<ra::CertificateInfo> query_certificate_status(const std::vector<std::uint8_t>& keystore,
                                                                   std::string_view password, Environment environment);

} // namespace vellum::core::flow
