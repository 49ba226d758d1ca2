/*
 * Signs data with a keystore's private key and hands out the certificates that go with the
 * signature. The key is checked on every call: a non-EC key signs with SHA-256 under the library's
 * default padding, while an EC key signs with SHA-384, and its DER signature is then reshaped into
 * fixed-width r||s sized by the key's curve. signature_method makes the same EC test as sign, so
 * the method named always matches the signature produced. Nothing changes after construction.
 */
#include "crypto/keystore_signer.h"

#include <climits>

#include <fmt/format.h>
#include <openssl/core_names.h>

#include "crypto/openssl_ptr.h"

namespace vellum::core::crypto {

namespace {

bool key_is_ec(const EVP_PKEY* key)
{
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
}

// The curve's degree in bits rounded up to whole bytes (48 for P-384).
Result<std::size_t> ec_field_size(const EVP_PKEY* key)
{
    char name[80] = {};
    if (EVP_PKEY_get_group_name(key, name, sizeof name, nullptr) != 1)
        return std::unexpected(crypto_error_from_openssl());
    // The group name may be a short name or a NIST name such as "P-384"; the short-name lookup is
    // tried first and the NIST table is the fallback.
    const int nid = OBJ_sn2nid(name) != NID_undef ? OBJ_sn2nid(name) : EC_curve_nist2nid(name);
    EcGroupPtr group(EC_GROUP_new_by_curve_name(nid));
    if (!group)
        return std::unexpected(crypto_error_from_openssl());
    const int degree = EC_GROUP_get_degree(group.get());
    if (degree <= 0)
        return std::unexpected(crypto_error_from_openssl());
    // Rounds bits up to bytes: P-384 gives (384 + 7) / 8 = 48 and P-521 gives (521 + 7) / 8 = 66.
    return (static_cast<std::size_t>(degree) + 7) / 8;
}

Result<Bytes> digest_sign(EVP_PKEY* key, const EVP_MD* md, const Bytes& data)
{
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1)
        return std::unexpected(crypto_error_from_openssl());
    // The first call passes no buffer and only learns the maximum signature length; the second
    // call writes the signature.
    std::size_t len = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
        return std::unexpected(crypto_error_from_openssl());
    Bytes out(len);
    if (EVP_DigestSign(ctx.get(), out.data(), &len, data.data(), data.size()) != 1)
        return std::unexpected(crypto_error_from_openssl());
    // A DER ECDSA signature can be shorter than the maximum, so the buffer is cut to the length
    // actually written.
    out.resize(len);
    return out;
}

} // namespace

Result<Bytes> ecdsa_der_to_fixed(ByteView der, std::size_t field_size)
{
    // d2i takes its length as long, so a larger input is refused before the cast could wrap.
    if (der.size() > static_cast<std::size_t>(LONG_MAX))
        return std::unexpected(CoreError::crypto("ECDSA signature too large"));
    const unsigned char* p = der.data();
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig)
        return std::unexpected(crypto_error_from_openssl());
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    // For a 48-byte field the output has 96 bytes: r fills 0..47 and s fills 48..95.
    Bytes out(field_size * 2);
    for (auto [n, offset] : {std::pair{r, std::size_t{0}}, std::pair{s, field_size}}) {
        // This checks the length first so the error can name both sizes; a shorter integer is
        // zero-padded on the left, so a 47-byte r gets one leading zero.
        if (static_cast<std::size_t>(BN_num_bytes(n)) > field_size)
            return std::unexpected(CoreError::crypto(fmt::format(
                "ECDSA integer of {} bytes exceeds the field size of {} bytes", BN_num_bytes(n), field_size)));
        if (BN_bn2binpad(n, out.data() + offset, static_cast<int>(field_size)) != static_cast<int>(field_size))
            return std::unexpected(crypto_error_from_openssl());
    }
    return out;
}

KeystoreSigner::KeystoreSigner(std::vector<Certificate> chain, PrivateKey key, Certificate certificate)
    : m_chain(std::move(chain)), m_key(std::move(key)), m_certificate(std::move(certificate))
{
}

Result<Bytes> KeystoreSigner::sign(const Bytes& data)
{
    if (!key_is_ec(m_key.get()))
        return digest_sign(m_key.get(), EVP_sha256(), data);
    // The field size is found before signing, so a curve that cannot be resolved fails without
    // spending a signature.
    const std::size_t field_size = VELLUM_TRY(ec_field_size(m_key.get()));
    const Bytes der = VELLUM_TRY(digest_sign(m_key.get(), EVP_sha384(), data));
    return ecdsa_der_to_fixed(der, field_size);
}

Result<std::vector<Bytes>> KeystoreSigner::certificate_chain() const
{
    std::vector<Bytes> out;
    out.reserve(m_chain.size() + 1);
    out.push_back(VELLUM_TRY(certificate_der(m_certificate)));
    for (const Certificate& c : m_chain)
        out.push_back(VELLUM_TRY(certificate_der(c)));
    return out;
}

bool KeystoreSigner::is_ec() const
{
    return key_is_ec(m_key.get());
}

std::string_view KeystoreSigner::signature_method() const
{
    return is_ec() ? signature_method_ecdsa_sha384 : signature_method_rsa_sha256;
}

} // namespace vellum::core::crypto
