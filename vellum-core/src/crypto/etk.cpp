/*
 * Builds and checks a certificate for a new encryption key, recovers a 16-byte serial from an ETK
 * challenge, and extracts the signed content of an ETK token. reissue_certificate copies the
 * subject and validity from a template certificate and signs with the digest that signature_digest
 * picks from the template's own signature. reissued_from accepts a certificate only when its names
 * match the template's and the template's public key verifies it, so it agrees only when the
 * signing key was the template's private key. etk_token_content walks the DER nesting with
 * der_header and der_next, and require_etk_token turns each missing element into the same protocol
 * error.
 */
#include "crypto/etk.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "core/secret.h"
#include "crypto/x509_detail.h"

namespace vellum::core::crypto {

Result<Certificate> reissue_certificate(const std::array<std::uint8_t, 16>& serial, const PrivateKey& new_key,
                                        const PrivateKey& signing_key, const Certificate& template_owner)
{
    const X509* template_certificate = template_owner.get();
    // BN_bin2bn reads the 16 bytes as an unsigned big-endian integer, so leading zero bytes
    // shorten the encoded serial: a serial starting 00 01 encodes from 01 onward.
    BignumPtr number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    if (!number)
        return std::unexpected(crypto_error_from_openssl());
    Asn1IntegerPtr integer(BN_to_ASN1_INTEGER(number.get(), nullptr));
    if (!integer)
        return std::unexpected(crypto_error_from_openssl());

    X509* raw = X509_new();
    if (raw == nullptr)
        return std::unexpected(crypto_error_from_openssl());
    // The handle owns raw from here on, so each early return below releases the half-built
    // certificate.
    Certificate cert = Certificate::adopt(raw);
    const X509_NAME* subject = X509_get_subject_name(template_certificate);
    // The template's subject is used as both subject and issuer, and the set1 calls copy its
    // validity times. The chain stops at the first setter that fails.
    if (X509_set_version(raw, X509_VERSION_3) != 1 || X509_set_serialNumber(raw, integer.get()) != 1 ||
        X509_set_subject_name(raw, subject) != 1 || X509_set_issuer_name(raw, subject) != 1 ||
        X509_set_pubkey(raw, new_key.get()) != 1 ||
        X509_set1_notBefore(raw, X509_get0_notBefore(template_certificate)) != 1 ||
        X509_set1_notAfter(raw, X509_get0_notAfter(template_certificate)) != 1)
        return std::unexpected(crypto_error_from_openssl());

    // The bit string's handle frees it after X509_add1_ext_i2d encodes it. The argument 1 marks
    // the extension critical. X509V3_ADD_DEFAULT would refuse a second keyUsage, which a fresh
    // certificate cannot have.
    Asn1BitStringPtr usage(ASN1_BIT_STRING_new());
    // KeyUsage bits (RFC 5280, section 4.2.1.3): keyEncipherment (2), dataEncipherment (3).
    if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) != 1 || ASN1_BIT_STRING_set_bit(usage.get(), 3, 1) != 1 ||
        X509_add1_ext_i2d(raw, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1)
        return std::unexpected(crypto_error_from_openssl());

    // X509_sign returns the signature length, so any value of zero or less is a failure.
    if (X509_sign(raw, signing_key.get(), detail::signature_digest(template_certificate)) <= 0)
        return std::unexpected(crypto_error_from_openssl());
    return cert;
}

bool reissued_from(const Certificate& certificate, const Certificate& template_owner)
{
    const X509* subject_of = template_owner.get();
    X509* cert = certificate.get();
    const bool named = X509_NAME_cmp(X509_get_subject_name(cert), X509_get_subject_name(subject_of)) == 0 &&
                       X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(subject_of)) == 0;
    // The signature is verified only when both names already match the template's subject.
    const bool signed_by = named && X509_verify(cert, X509_get0_pubkey(subject_of)) == 1;
    // A failed verification queues OpenSSL errors, but the answer here is only a bool, so the
    // queue is cleared to keep those errors out of a later caller's error text.
    ERR_clear_error();
    return signed_by;
}

// Maps the template's signature algorithm to its digest, so sha384WithRSAEncryption gives SHA-384.
// Falls back to SHA-256 when the NID is unknown, when the algorithm names no separate digest, or
// when the digest cannot be fetched.
const EVP_MD* detail::signature_digest(const X509* certificate) noexcept
{
    int digest_nid = NID_undef;
    int key_nid = NID_undef;
    const EVP_MD* md = nullptr;
    if (OBJ_find_sigid_algs(X509_get_signature_nid(certificate), &digest_nid, &key_nid) == 1 && digest_nid != NID_undef)
        md = EVP_get_digestbynid(digest_nid);
    ERR_clear_error();
    return md != nullptr ? md : EVP_sha256();
}

Result<std::array<std::uint8_t, 16>> check_etk_challenge(const PrivateKey& etk_key, const Bytes& challenge)
{
    // At least one ciphertext byte must precede the 32-byte hash, so a 32-byte challenge is
    // refused.
    if (challenge.size() <= 32)
        return std::unexpected(
            CoreError::protocol(fmt::format("ETK challenge too short ({} bytes)", challenge.size())));
    if (EVP_PKEY_get_base_id(etk_key.get()) != EVP_PKEY_RSA)
        return std::unexpected(CoreError::crypto("ETK encryption key is not RSA"));

    // With a 2048-bit key the challenge is 288 bytes: 256 of ciphertext followed by 32 of hash.
    const std::size_t cipher_size = challenge.size() - 32;
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(etk_key.get(), nullptr));
    // The buffer holds 256 bytes, the output size of a 2048-bit modulus. plain_size passes that
    // capacity in and receives the decrypted length back.
    SecretBytes plain(256);
    std::size_t plain_size = plain.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), plain.data(), &plain_size, challenge.data(), cipher_size) <= 0)
        return std::unexpected(
            CoreError::crypto(fmt::format("ETK challenge RSA decrypt failed: {}", openssl_error_text())));
    // Only the first 16 plaintext bytes are hashed and returned, so any other length is refused
    // rather than truncated.
    if (plain_size != 16)
        return std::unexpected(CoreError::protocol(
            fmt::format("decrypted ETK serial has unexpected length: expected {} bytes, got {}", 16, plain_size)));

    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(plain.data(), 16, digest.data());
    // The hash is compared against the last 32 bytes of the challenge, the bytes left out of
    // cipher_size.
    if (!std::equal(digest.begin(), digest.end(), challenge.end() - 32))
        return std::unexpected(
            CoreError::protocol("decrypted ETK serial does not match the challenge SHA-256 check value"));
    std::array<std::uint8_t, 16> serial{};
    std::copy_n(plain.data(), 16, serial.begin());
    return serial;
}

CoreError malformed_etk_token()
{
    return CoreError::protocol("malformed ETK token (CMS SignedData expected)");
}

// Turns an absent DER element into the one malformed-token error, so each parsing step in
// etk_token_content is a single VELLUM_TRY.
Result<DerHeader> require_etk_token(std::optional<DerHeader> element)
{
    if (!element)
        return std::unexpected(malformed_etk_token());
    return *element;
}

Result<DerElement> require_etk_token(std::optional<DerElement> element)
{
    if (!element)
        return std::unexpected(malformed_etk_token());
    return *element;
}

Result<Bytes> etk_token_content(ByteView token)
{
    // ContentInfo ::= SEQUENCE { contentType, content [0] EXPLICIT SignedData } (RFC 5652, 3)
    const DerHeader content_info = VELLUM_TRY(require_etk_token(der_header(token)));
    ByteView cursor = content_info.content;
    // Skips contentType without checking its OID.
    VELLUM_TRY(require_etk_token(der_next(cursor)));
    const DerElement wrapper = VELLUM_TRY(require_etk_token(der_next(cursor)));
    // SignedData ::= SEQUENCE { version, digestAlgorithms, encapContentInfo, ... } (5.1)
    const DerHeader signed_data = VELLUM_TRY(require_etk_token(der_header(wrapper.content)));
    cursor = signed_data.content;
    // Skips version, and then on the next line digestAlgorithms.
    VELLUM_TRY(require_etk_token(der_next(cursor)));
    VELLUM_TRY(require_etk_token(der_next(cursor)));
    const DerElement encap = VELLUM_TRY(require_etk_token(der_next(cursor)));
    // EncapsulatedContentInfo ::= SEQUENCE { eContentType, eContent [0] EXPLICIT OCTET STRING } (5.2)
    cursor = encap.content;
    // Skips eContentType without checking it.
    VELLUM_TRY(require_etk_token(der_next(cursor)));
    const DerElement econtent = VELLUM_TRY(require_etk_token(der_next(cursor)));
    const DerHeader octets = VELLUM_TRY(require_etk_token(der_header(econtent.content)));
    // The first content byte is the inner tag: 0x04 is a primitive OCTET STRING, returned whole
    // even when empty. Any other tag is treated as constructed.
    if (econtent.content.front() == 0x04)
        return Bytes(octets.content.begin(), octets.content.end());
    // Constructed OCTET STRING (X.690, 8.7.3): the segments' contents in order.
    Bytes joined;
    cursor = octets.content;
    // Stops at the first segment that der_next cannot read, keeping the segments joined up to that
    // point.
    while (auto segment = der_next(cursor))
        joined.insert(joined.end(), segment->content.begin(), segment->content.end());
    // A constructed string with no segments, or with only empty ones, is refused, although an
    // empty primitive string is accepted.
    if (joined.empty())
        return std::unexpected(malformed_etk_token());
    return joined;
}

} // namespace vellum::core::crypto
