/*
 * Wraps OpenSSL for the key and certificate handles: the reference-count hooks behind PrivateKey
 * and Certificate, one-time provider loading, RSA and EC key generation, DER encoding and
 * decoding, and the public key identifier. Each public function unwraps its handle and passes the
 * bare OpenSSL pointer to a detail function. key_identifier first encodes the SubjectPublicKeyInfo
 * through public_key_der, then reparses that DER so that only the key bits are hashed. Failures
 * are reported as crypto errors built from the OpenSSL error queue.
 */
#include "crypto/keys.h"

#include <climits>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include "crypto/der.h"
#include "crypto/x509_detail.h"

namespace vellum::core::crypto {

namespace {

// The two provider slots; filled once and never unloaded.
OSSL_PROVIDER* g_default_provider = nullptr;
OSSL_PROVIDER* g_legacy_provider = nullptr;
std::once_flag g_providers_once;

// ctx arrives already owned, and a null one from a failed CTX_new fails here. configure runs after
// keygen_init because the parameter setters act on an initialised keygen operation.
Result<PrivateKey> generate_with(EvpPkeyCtxPtr ctx, auto&& configure)
{
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || !configure(ctx.get()))
        return std::unexpected(crypto_error_from_openssl());
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        return std::unexpected(crypto_error_from_openssl());
    // The key is newly allocated by EVP_PKEY_keygen, and the handle takes ownership of it.
    return PrivateKey::adopt(key);
}

} // namespace

namespace detail {

// These hooks are called by SharedRef when a PrivateKey or Certificate is copied or released. They
// are defined here so that keys.h needs no OpenSSL headers.
void key_up_ref(evp_pkey_st* key) noexcept
{
    EVP_PKEY_up_ref(key);
}
void key_free(evp_pkey_st* key) noexcept
{
    EVP_PKEY_free(key);
}
void certificate_up_ref(x509_st* certificate) noexcept
{
    X509_up_ref(certificate);
}
void certificate_free(x509_st* certificate) noexcept
{
    X509_free(certificate);
}

} // namespace detail

void ensure_providers()
{
    std::call_once(g_providers_once, [] {
        // A null library context means OpenSSL's default context.
        g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
        g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
        // A failed load queues records; they belong to no caller's failure.
        ERR_clear_error();
    });
}

Result<PrivateKey> generate_rsa_2048()
{
    // e is freed when the lambda returns. That is fine because the set1 setter keeps its own copy
    // of the exponent.
    return generate_with(EvpPkeyCtxPtr(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)), [](EVP_PKEY_CTX* ctx) {
        BignumPtr e(BN_new());
        return e && BN_set_word(e.get(), RSA_F4) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) > 0 &&
               EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e.get()) > 0;
    });
}

Result<PrivateKey> generate_ec_p384()
{
    return generate_with(EvpPkeyCtxPtr(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)), [](EVP_PKEY_CTX* ctx) {
        // The named-curve encoding writes the curve as an OID in DER outputs rather than as
        // explicit parameters.
        return EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_secp384r1) > 0 &&
               EVP_PKEY_CTX_set_ec_param_enc(ctx, OPENSSL_EC_NAMED_CURVE) > 0;
    });
}

Result<bool> certificate_is_ec(ByteView certificate_der)
{
    Certificate cert = VELLUM_TRY(certificate_from_der(certificate_der));
    // The key is borrowed from cert and stays valid only while cert is alive.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key == nullptr)
        return std::unexpected(crypto_error_from_openssl());
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
}

bool certifies_key(const Certificate& certificate, const PrivateKey& key)
{
    const EVP_PKEY* pub = X509_get0_pubkey(certificate.get());
    // EVP_PKEY_eq returns 0 for different keys and a negative value for mismatched types, so every
    // value other than 1 reads as not certified. A null on either side returns false before the
    // comparison.
    return pub != nullptr && key.get() != nullptr && EVP_PKEY_eq(pub, key.get()) == 1;
}

Result<PublicKeyIdentifier> compute_public_key_identifier(const Certificate& certificate)
{
    return detail::compute_public_key_identifier(certificate.get());
}

Result<PublicKeyIdentifier> compute_public_key_identifier(const PrivateKey& key)
{
    // A null key is refused here, before i2d_PUBKEY would be given it.
    if (key.get() == nullptr)
        return std::unexpected(CoreError::crypto("no key"));
    return detail::key_identifier(key.get());
}

Result<Bytes> certificate_der(const Certificate& certificate)
{
    return detail::certificate_der(certificate.get());
}

Result<Bytes> public_key_der(const PrivateKey& key)
{
    return detail::public_key_der(key.get());
}

namespace detail {

Result<PublicKeyIdentifier> compute_public_key_identifier(const X509* certificate)
{
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr)
        return std::unexpected(crypto_error_from_openssl());
    return key_identifier(key);
}

Result<PublicKeyIdentifier> key_identifier(const EVP_PKEY* key)
{
    // Encodes the public half only, so a private key and the certificate for it give the same
    // identifier.
    const Bytes spki = VELLUM_TRY(public_key_der(key));

    // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING }
    auto fail = [](const char* why) {
        return std::unexpected(CoreError::crypto(std::string("cannot parse SubjectPublicKeyInfo: ") + why));
    };
    auto outer = der_header(spki);
    if (!outer)
        return fail("no SEQUENCE");
    ByteView cursor = outer->content;
    if (!der_next(cursor))
        return fail("no algorithm identifier");
    auto bits = der_next(cursor);
    if (!bits)
        return fail("no subjectPublicKey");
    // The first byte of whole is the tag, and 0x03 is BIT STRING.
    if (bits->whole.front() != 0x03)
        return fail("subjectPublicKey is not a BIT STRING");
    if (bits->content.empty())
        return fail("empty BIT STRING");
    // The first content byte counts the unused bits, so it is dropped and only the key bits are
    // hashed.
    const ByteView key_bits = bits->content.subspan(1);

    PublicKeyIdentifier id{};
    unsigned int len = 0;
    // The length check ensures the digest filled exactly the 20 bytes of the identifier.
    if (EVP_Digest(key_bits.data(), key_bits.size(), id.data(), &len, EVP_sha1(), nullptr) != 1 || len != id.size())
        return std::unexpected(crypto_error_from_openssl());
    return id;
}

} // namespace detail

std::string hex_upper(ByteView bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The high nibble comes first, so 0xA7 becomes "A7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

Result<Certificate> certificate_from_der(ByteView der)
{
    // d2i_X509 takes a long length, so larger spans are refused rather than wrapped by the cast.
    if (der.size() > static_cast<std::size_t>(LONG_MAX))
        return std::unexpected(CoreError::crypto("certificate too large"));
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr)
        return std::unexpected(crypto_error_from_openssl());
    return Certificate::adopt(cert);
}

namespace detail {

Result<Bytes> certificate_der(const X509* certificate)
{
    // Two passes: with a null output pointer i2d_X509 returns only the length, and the second call
    // writes the bytes. The second call's return must equal that length.
    const int len = i2d_X509(certificate, nullptr);
    if (len <= 0)
        return std::unexpected(crypto_error_from_openssl());
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    if (i2d_X509(certificate, &p) != len)
        return std::unexpected(crypto_error_from_openssl());
    return out;
}

Result<Bytes> public_key_der(const EVP_PKEY* key)
{
    // Uses the same two-pass length-then-write encoding as certificate_der, here for the
    // SubjectPublicKeyInfo.
    const int len = i2d_PUBKEY(key, nullptr);
    if (len <= 0)
        return std::unexpected(crypto_error_from_openssl());
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    if (i2d_PUBKEY(key, &p) != len)
        return std::unexpected(crypto_error_from_openssl());
    return out;
}

} // namespace detail

} // namespace vellum::core::crypto
