#pragma once

#include <cstdint>
#include <vector>

namespace vellum::core {

// Octets: DER, digests, signatures, APDUs, file contents.
using Bytes = std::vector<std::uint8_t>;

} // namespace vellum::core
