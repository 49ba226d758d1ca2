#pragma once

#include <vector>

#include "core/signer.h"
#include "crypto/keys.h"

namespace vellum::core::crypto {

// Signs with a private key taken from a keystore: ECDSA with SHA-384 as fixed-width r||s
// for an EC key, else SHA-256 with the key's default padding (PKCS#1 v1.5 for RSA).
class KeystoreSigner final : public Signer {
public:
    // `chain`: the keystore's other certificates in reader order.
    KeystoreSigner(std::vector<Certificate> chain, PrivateKey key, Certificate certificate);

    // `crypto` on every failure, also when r or s is longer than the curve's field size.
    [[nodiscard]] Result<Bytes> sign(const Bytes& data) override;
    // The certificate's DER then each chain certificate's DER. `crypto` when one cannot be encoded.
    [[nodiscard]] Result<std::vector<Bytes>> certificate_chain() const override;
    [[nodiscard]] bool is_ec() const override;
    [[nodiscard]] std::string_view signature_method() const override;

private:
    std::vector<Certificate> m_chain;
    PrivateKey m_key;
    Certificate m_certificate;
};

// Converts a DER ECDSA-Sig-Value (RFC 3279, section 2.2.3) into r||s, each big-endian and
// left-padded to `field_size` bytes. `crypto` when it does not parse or an integer is longer.
[[nodiscard]] Result<Bytes> ecdsa_der_to_fixed(ByteView der, std::size_t field_size);

} // namespace vellum::core::crypto
