#pragma once

// Requests signed by the xmlsec1 command line: a signer independent of the product's.

#include <filesystem>
#include <string>
#include <vector>

namespace vellum::sim::testing {

// Signs the element named element_name (local name; its Id attribute is the reference) of a
// message whose request element already holds a ds:Signature template with an empty
// X509Data, using key_pem and the certificates (signing certificate first).
[[nodiscard]] std::string xmlsec1_sign(const std::string& message, const std::string& element_name,
                                       const std::filesystem::path& key_pem,
                                       const std::vector<std::filesystem::path>& certs);

// The ds:Signature template (enveloped, exclusive c14n, SHA-256) for the reference "#id".
[[nodiscard]] std::string signature_template(const std::string& id, bool ec);

} // namespace vellum::sim::testing
