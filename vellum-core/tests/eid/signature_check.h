/*
 * Checks a card signature over data against an X.509 certificate's public key using OpenSSL. For
 * EC the raw r||s signature is first rewritten as a DER ECDSA-Sig, which EVP verification expects.
 * The digest is then verified in one call. The DER overload parses the certificate, delegates to
 * the X509 overload and frees it, and a certificate that does not parse gives false.
 */
#pragma once

// Verifies a card signature with a certificate's public key, independently of the card code:
// RSA PKCS#1 v1.5 with SHA-256, or ECDSA with SHA-384 given as r||s.

#include <cstdint>
#include <vector>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vellum::core::eid::testing {

inline bool signature_verifies(X509* cert, const std::vector<std::uint8_t>& data, std::vector<std::uint8_t> signature,
                               bool ec)
{
    if (ec) {
        // r and s are the two equal halves: a 96-byte signature gives 48 bytes each, and with an
        // odd length the final byte is not used.
        const int half = static_cast<int>(signature.size() / 2);
        ECDSA_SIG* s = ECDSA_SIG_new();
        // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so ECDSA_SIG_free releases them too.
        ECDSA_SIG_set0(s, BN_bin2bn(signature.data(), half, nullptr),
                       BN_bin2bn(signature.data() + half, half, nullptr));
        unsigned char* der = nullptr;
        const int len = i2d_ECDSA_SIG(s, &der);
        // The DER encoding replaces the raw bytes in this function's own copy of `signature`.
        signature.assign(der, der + len);
        OPENSSL_free(der);
        ECDSA_SIG_free(s);
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // True only if both the init and the one-shot verify return 1. X509_get0_pubkey adds no
    // reference, so only the context is freed.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, ec ? EVP_sha384() : EVP_sha256(), nullptr,
                                         X509_get0_pubkey(cert)) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

inline bool signature_verifies(const std::vector<std::uint8_t>& certificate_der, const std::vector<std::uint8_t>& data,
                               const std::vector<std::uint8_t>& signature, bool ec)
{
    const unsigned char* p = certificate_der.data();
    // d2i_X509 moves `p` forward as it parses, which is why a separate pointer is passed rather
    // than the vector's data.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size()));
    if (cert == nullptr)
        return false;
    const bool ok = signature_verifies(cert, data, signature, ec);
    X509_free(cert);
    return ok;
}

} // namespace vellum::core::eid::testing
