#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/environment.h"
#include "core/error.h"

namespace vellum::core::flow {

// Activates the ETK registered for the keystore's certificate. eHealth knows the certificate by
// the signature: the request itself is empty.
[[nodiscard]] Result<void> activate_etk(const std::vector<std::uint8_t>& keystore, std::string_view password,
                                        Environment environment);

} // namespace vellum::core::flow
