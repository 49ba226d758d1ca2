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
                                                      const X509* template_certificate);

// The digest of the certificate's signature algorithm; SHA-256 when there is none or it is
// unknown (RSASSA-PSS included). Never fails.
[[nodiscard]] const EVP_MD* signature_digest(const X509* certificate) noexcept;

// The eContent of the token's SignedData (the OCTET STRING's bytes, segments of a constructed
// one joined). Only the structure is checked. `protocol` "malformed ETK token (CMS
// SignedData expected)" otherwise.
[[nodiscard]] Result<Bytes> etk_token_content(ByteView token);

[[nodiscard]] CoreError malformed_etk_token();
[[nodiscard]] Result<DerHeader> require_etk_token(std::optional<DerHeader> element);
[[nodiscard]] Result<DerElement> require_etk_token(std::optional<DerElement> element);

} // namespace vellum::core::crypto
