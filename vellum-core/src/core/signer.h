#pragma once

// A key that signs, below both the card (eid/eid_signer.h) and the keystores
// (crypto/keystore_signer.h): XML-DSig takes either without knowing which.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace vellum::core {

inline constexpr std::string_view signature_method_rsa_sha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr std::string_view signature_method_ecdsa_sha384 = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384";

// The signing interface of XML-DSig: the card's key (EidSigner) or a keystore key
// (KeystoreSigner). Owned by its user for one request signature.
class Signer {
public:
    virtual ~Signer() = default;
    // Signs the data (the signer hashes it): RSA PKCS#1 v1.5 with SHA-256, or ECDSA with
    // SHA-384 as the fixed-width r||s concatenation.
    [[nodiscard]] virtual Result<Bytes> sign(const Bytes& data) = 0;
    // DER certificates, the signing certificate first.
    [[nodiscard]] virtual Result<std::vector<Bytes>> certificate_chain() const = 0;
    [[nodiscard]] virtual bool is_ec() const = 0;
    // The XML Signature algorithm identifier of the key.
    [[nodiscard]] virtual std::string_view signature_method() const = 0;
};

} // namespace vellum::core
