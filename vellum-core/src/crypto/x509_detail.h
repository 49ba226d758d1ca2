#pragma once

// The raw-handle forms of the certificate helpers, for the crypto module's own sources
// (internal; the public forms in keys.h take the owners).

#include "crypto/keys.h"
#include "crypto/openssl_ptr.h"

namespace vellum::core::crypto::detail {

[[nodiscard]] Result<PublicKeyIdentifier> compute_public_key_identifier(const X509* certificate);
// SHA-1 of the subjectPublicKey bits of the key's SubjectPublicKeyInfo.
[[nodiscard]] Result<PublicKeyIdentifier> key_identifier(const EVP_PKEY* key);
[[nodiscard]] Result<Bytes> certificate_der(const X509* certificate);
[[nodiscard]] Result<Bytes> public_key_der(const EVP_PKEY* key);

// The digest of the certificate's signature algorithm; SHA-256 when there is none or it is
// unknown (RSASSA-PSS included). Never fails.
[[nodiscard]] const EVP_MD* signature_digest(const X509* certificate) noexcept;

} // namespace vellum::core::crypto::detail
