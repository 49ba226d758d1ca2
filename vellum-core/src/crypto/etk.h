#pragma once

// The ETK's cryptography: the certificate submitted for the new encryption key, and the
// encapsulated content of the ETK token (a CMS SignedData, RFC 5652).

#include <array>
#include <optional>

#include "crypto/der.h"
#include "crypto/keys.h"

namespace vellum::core::crypto {

// An X.509 v3 certificate for `new_key` with the serial (16 bytes, unsigned big-endian), the
// template's subject as subject and issuer, the template's validity, one critical keyUsage
// (keyEncipherment, dataEncipherment), signed by `signing_key` with signature_digest(template).
// `crypto` when a library step fails.
[[nodiscard]] Result<Certificate> reissue_certificate(const std::array<std::uint8_t, 16>& serial,
                                                      const PrivateKey& new_key, const PrivateKey& signing_key,
                                                      const Certificate& template_certificate);

// Whether the certificate is one reissue_certificate made from the template with the
// template's key: the template's subject as subject and issuer, signed with its public key.
[[nodiscard]] bool reissued_from(const Certificate& certificate, const Certificate& template_certificate);

// The 16-byte serial hidden in a startETKRegistration challenge: the first bytes are RSA
// PKCS#1 v1.5 ciphertext for the ETK key, the last 32 the SHA-256 of the serial. Fails with
// `protocol` "ETK challenge too short ({n} bytes)" (32 bytes or fewer), "decrypted ETK
// serial has unexpected length: ...", "decrypted ETK serial does not match the challenge
// SHA-256 check value", or `crypto` "ETK encryption key is not RSA", "ETK challenge RSA
// decrypt failed: {OpenSSL}".
[[nodiscard]] Result<std::array<std::uint8_t, 16>> check_etk_challenge(const PrivateKey& etk_key,
                                                                       const Bytes& challenge);

// The eContent of the token's SignedData (the OCTET STRING's bytes, segments of a constructed
// one joined). Only the structure is checked. `protocol` "malformed ETK token (CMS
// SignedData expected)" otherwise.
[[nodiscard]] Result<Bytes> etk_token_content(ByteView token);

[[nodiscard]] CoreError malformed_etk_token();
[[nodiscard]] Result<DerHeader> require_etk_token(std::optional<DerHeader> element);
[[nodiscard]] Result<DerElement> require_etk_token(std::optional<DerElement> element);

} // namespace vellum::core::crypto
