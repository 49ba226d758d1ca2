#pragma once

// The message digests the signers and XML-DSig take.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace vellum::core::crypto {

enum class DigestAlgorithm : std::uint8_t { sha256, sha384 };

// The digest of the bytes: 32 bytes for SHA-256, 48 for SHA-384. `crypto` when OpenSSL fails.
[[nodiscard]] Result<std::vector<std::uint8_t>> digest(DigestAlgorithm algorithm, std::span<const std::uint8_t> bytes);

} // namespace vellum::core::crypto
