/*
 * Hashes a byte span in one EVP_Digest call, using SHA-384 or, for any other algorithm value,
 * SHA-256.
 */
#include "crypto/digest.h"

#include "crypto/openssl_ptr.h"

namespace vellum::core::crypto {

Result<std::vector<std::uint8_t>> digest(DigestAlgorithm algorithm, std::span<const std::uint8_t> bytes)
{
    OpensslErrorGuard guard;
    const EVP_MD* md = algorithm == DigestAlgorithm::sha384 ? EVP_sha384() : EVP_sha256();
    // The buffer takes the largest digest OpenSSL makes and is cut to the length written, for
    // example 32 for SHA-256.
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr) != 1)
        return std::unexpected(crypto_error_from_openssl());
    out.resize(length);
    return out;
}

} // namespace vellum::core::crypto
