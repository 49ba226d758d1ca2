#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/signer.h"

namespace vellum::core::ra {

inline constexpr std::string_view dsig_namespace = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view exc_c14n_algorithm = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr std::string_view enveloped_signature_algorithm =
    "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
inline constexpr std::string_view sha256_digest_algorithm = "http://www.w3.org/2001/04/xmlenc#sha256";

// Signs the element whose `Id` attribute (else `id`) equals `id` with an enveloped XML
// Signature (XML-DSig 1.0, exclusive c14n 1.0, SHA-256 reference digest) appended as its last
// child, and gives the whole message re-serialised as UTF-8 with an XML declaration.
// Calls the signer's signature_method, sign and certificate_chain in this order; their errors
// are returned unchanged. Its own failures are `crypto` "XML-DSig: ..." (cannot parse input,
// no element with Id="...", "{step} failed"). No partial message is returned.
[[nodiscard]] Result<std::string> sign_enveloped(std::string_view message, std::string_view id, Signer& signer);

} // namespace vellum::core::ra
