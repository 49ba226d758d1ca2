#pragma once

#include "crypto/dn.h"
#include "crypto/keys.h"

namespace vellum::core::crypto {

// The DER of a PKCS#10 request (RFC 2986) for the subject, signed with the key and SHA-256.
// The subject reads, from the first RDN on: C, O, [OU application], OU identifier, OU quality,
// OU platform, CN = identifier[, application]; each value a PrintableString when it can be,
// else a UTF8String. `crypto` on an OpenSSL failure.
[[nodiscard]] Result<Bytes> build_csr(const CsrSubject& subject, const PrivateKey& key);

// Whether every character is in the ASN.1 PrintableString set (X.680, section 41.4).
[[nodiscard]] bool is_printable_string(std::string_view value) noexcept;

} // namespace vellum::core::crypto
