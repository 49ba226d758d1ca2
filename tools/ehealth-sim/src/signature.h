#pragma once

// Verification of the enveloped XML-DSig signature of a request element with libxmlsec1,
// and classification of the signing certificate.

#include <optional>
#include <string>
#include <vector>

#include "pki.h"

namespace vellum::sim {

enum class SignerKind {
    card,   // chains to one of the trusted card CAs
    issued, // chains to one of the simulator's own CAs
};

struct SignerInfo {
    SignerKind kind = SignerKind::card;
    Bytes der;
    std::string subject;
    std::string issuer;
    std::string serial_number; // of the certificate, hexadecimal
    std::string ssin;          // subject serialNumber attribute (eID), may be empty
    std::string public_key_identifier;
    bool digital_signature = true; // key usage bits; true when the extension is absent
    bool non_repudiation = true;
};

class SignatureVerifier {
public:
    // card_trust: the trusted card CA certificates (root and, optionally, intermediates);
    // own_cas: the simulator's own CAs.
    [[nodiscard]] static Expected<SignatureVerifier> create(const std::vector<X509*>& card_trust,
                                                            const std::vector<X509*>& own_cas);

    SignatureVerifier(SignatureVerifier&&) noexcept = default;
    SignatureVerifier& operator=(SignatureVerifier&&) noexcept = default;
    ~SignatureVerifier();

    // Whether the request element carries a ds:Signature child.
    [[nodiscard]] static bool is_signed(const xmlNode* request);

    // Verifies the signature that the request element carries: one ds:Signature child with one
    // Reference to the request element's own Id (unique in the document), digest and signature
    // valid, certificate chain valid to a trusted CA. Changes the document (ID registration).
    [[nodiscard]] Expected<SignerInfo> verify(xmlDoc* doc, xmlNode* request) const;

private:
    SignatureVerifier() = default;
    XmlSecKeysMngrPtr m_keys;
    X509StorePtr m_card_store;
    X509StorePtr m_own_store;
};

} // namespace vellum::sim
