#include "crypto/keystore_reader.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/wipe.h"
#include "core/secret.h"
#include "crypto/keys.h"
#include "crypto/x509_detail.h"

namespace vellum::core::crypto {

namespace {

std::string nul_position_text(std::size_t position)
{
    return fmt::format("nul byte found in provided data at position: {}", position);
}

int offered_length(ByteView bytes)
{
    return static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
}

Bytes private_key_der(const EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int len = i2d_PrivateKey(key, &der);
    if (len <= 0) {
        OPENSSL_free(der);
        return {};
    }
    Bytes out(der, der + len);
    common::wipe_bytes(der, static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

// Each key is kept with its private DER, so that duplicates can be dropped; an empty DER (an
// encoding failure) never equals anything.
struct CollectedKey {
    PrivateKey key;
    SecretBytes der;
};

void collect(std::vector<CollectedKey>& keys, PrivateKey key)
{
    const Bytes plain = private_key_der(key.get());
    SecretBytes der(plain.size());
    std::copy(plain.begin(), plain.end(), der.data());
    common::wipe_bytes(const_cast<std::uint8_t*>(plain.data()), plain.size());
    if (der.size() != 0) {
        for (const CollectedKey& k : keys)
            if (k.der.size() == der.size() && std::equal(der.data(), der.data() + der.size(), k.der.data()))
                return;
    }
    keys.push_back({std::move(key), std::move(der)});
}

// Whether the PKCS#8 privateKey octets (RFC 5208, section 5) are the encoding of a key
// already collected.
bool is_collected(const std::vector<CollectedKey>& keys, const PKCS8_PRIV_KEY_INFO* p8)
{
    const unsigned char* der = nullptr;
    int len = 0;
    if (PKCS8_pkey_get0(nullptr, &der, &len, nullptr, p8) != 1 || len <= 0)
        return false;
    return std::any_of(keys.begin(), keys.end(), [&](const CollectedKey& k) {
        return k.der.size() == static_cast<std::size_t>(len) && std::equal(der, der + len, k.der.data());
    });
}

// The keys of the plain-data ContentInfos of the authenticated safe (RFC 7292, section 4.1),
// in file order; encrypted ones are skipped, as are bags that do not decrypt or convert.
void collect_plain_keys(PKCS12* p12, const char* pass, std::vector<CollectedKey>& keys)
{
    Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes)
        return;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        if (OBJ_obj2nid(p7->type) != NID_pkcs7_data)
            continue;
        Pkcs12BagStackPtr bags(PKCS12_unpack_p7data(p7));
        if (!bags)
            continue;
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
            EVP_PKEY* key = nullptr;
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
                if (const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag))
                    key = EVP_PKCS82PKEY(p8);
                break;
            case NID_pkcs8ShroudedKeyBag:
                if (Pkcs8Ptr p8{PKCS12_decrypt_skey(bag, pass, -1)}) {
                    // The key open_keystore found comes back here; its encoding is known, so the
                    // costly key import is skipped for an exact copy of a collected key.
                    if (!is_collected(keys, p8.get()))
                        key = EVP_PKCS82PKEY(p8.get());
                }
                break;
            default: break;
            }
            if (key != nullptr)
                collect(keys, PrivateKey::adopt(key));
        }
    }
}

// A signature check only: whether the key of `issuer` signed `cert`.
bool signed_by(const X509* cert, const X509* issuer)
{
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    return key != nullptr && X509_verify(const_cast<X509*>(cert), key) == 1;
}

CoreError not_request_keystore()
{
    return CoreError::crypto("not an eHealth request keystore: the Authentication entry holds neither an issued "
                             "certificate chain nor the placeholder certificate");
}

Result<std::string> identifier_text(const X509* cert)
{
    const PublicKeyIdentifier id = VELLUM_TRY(detail::compute_public_key_identifier(cert));
    return hex_upper(id);
}

// What the keys, in collection order, and the certificates, the main one first, make of a
// keystore: pending, issued, or neither.
Result<KeystoreContents> classify(std::vector<PrivateKey> keys, const std::vector<Certificate>& certificates)
{
    struct Pair {
        PrivateKey key;
        Certificate certificate;
    };
    std::vector<Pair> pairs;
    for (PrivateKey& key : keys) {
        auto match = std::find_if(certificates.begin(), certificates.end(),
                                  [&](const Certificate& c) { return certifies_key(c, key); });
        if (match != certificates.end())
            pairs.push_back({std::move(key), *match});
    }
    if (pairs.empty())
        return std::unexpected(CoreError::crypto("no private key of the keystore matches one of its certificates"));

    std::vector<Certificate> others;
    for (const Certificate& c : certificates) {
        const bool paired = std::any_of(pairs.begin(), pairs.end(),
                                        [&](const Pair& pair) { return certifies_key(c, pair.key); });
        if (!paired)
            others.push_back(c);
    }

    if (pairs.size() == 1 && others.empty() && signed_by(pairs[0].certificate.get(), pairs[0].certificate.get())) {
        std::string id = VELLUM_TRY(identifier_text(pairs[0].certificate.get()));
        return PendingContents{std::move(id), std::move(pairs[0].key)};
    }

    auto issued = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& pair) {
        return std::any_of(others.begin(), others.end(),
                           [&](const Certificate& o) { return signed_by(pair.certificate.get(), o.get()); });
    });
    if (issued == pairs.end())
        return std::unexpected(not_request_keystore());

    std::vector<Bytes> others_der;
    others_der.reserve(others.size());
    for (const Certificate& o : others)
        others_der.push_back(VELLUM_TRY(certificate_der(o)));
    std::vector<Certificate> chain;
    std::vector<std::size_t> in_chain;
    const X509* current = issued->certificate.get();
    while (chain.size() < max_chain_length) {
        const Bytes current_der = VELLUM_TRY(detail::certificate_der(current));
        std::optional<std::size_t> next;
        for (std::size_t i = 0; i < others.size() && !next; ++i) {
            if (others_der[i] == current_der)
                continue;
            const bool taken = std::any_of(in_chain.begin(), in_chain.end(),
                                           [&](std::size_t k) { return others_der[k] == others_der[i]; });
            if (!taken && signed_by(current, others[i].get()))
                next = i;
        }
        if (!next)
            break;
        in_chain.push_back(*next);
        chain.push_back(others[*next]);
        current = others[*next].get();
    }

    std::string id = VELLUM_TRY(identifier_text(issued->certificate.get()));
    return IssuedContents{std::move(chain), std::move(id), std::move(issued->key), std::move(issued->certificate),
                          pairs.size() >= 2};
}

// A missing count is one iteration; one that does not fit counts as no limit.
std::uint64_t count(const ASN1_INTEGER* value) noexcept
{
    if (value == nullptr)
        return 1;
    std::uint64_t v = 0;
    return ASN1_INTEGER_get_uint64(&v, value) == 1 ? v : UINT64_MAX;
}

// What reading a keystore costs. A file names its own iteration counts (scrypt: N·r·p), so a
// keystore from elsewhere could ask for billions and hold the command for hours; and the
// pairing of keys and certificates grows with the product of their numbers. The whole demand
// of the file is added up, saturating, before any key is derived.
class KeystoreDemand {
public:
    void add(std::uint64_t iterations) noexcept
    {
        m_total = iterations > UINT64_MAX - m_total ? UINT64_MAX : m_total + iterations;
    }
    [[nodiscard]] bool within_limit() const noexcept { return m_total <= max_key_derivation_iterations; }
    [[nodiscard]] std::uint64_t total() const noexcept { return m_total; }
    [[nodiscard]] bool few_entries() const noexcept
    {
        return m_keys <= max_keystore_keys && m_certificates <= max_keystore_certificates;
    }
    [[nodiscard]] std::size_t keys() const noexcept { return m_keys; }
    [[nodiscard]] std::size_t certificates() const noexcept { return m_certificates; }

    // The key derivation of one algorithm identifier: PKCS#12 and PKCS#5 v1 schemes, PBES2 with
    // PBKDF2 or scrypt. Anything else derives nothing here (the library refuses it itself).
    void add_algorithm(const X509_ALGOR* alg)
    {
        const ASN1_OBJECT* oid = nullptr;
        int type = 0;
        const void* value = nullptr;
        X509_ALGOR_get0(&oid, &type, &value, alg);
        if (type != V_ASN1_SEQUENCE || value == nullptr)
            return;
        const auto* params = static_cast<const ASN1_STRING*>(value);
        const unsigned char* p = ASN1_STRING_get0_data(params);
        const long length = ASN1_STRING_length(params);
        if (OBJ_obj2nid(oid) != NID_pbes2) {
            if (const PbeParamPtr pbe{d2i_PBEPARAM(nullptr, &p, length)})
                add(count(pbe->iter));
            return;
        }
        const Pbe2ParamPtr pbe2{d2i_PBE2PARAM(nullptr, &p, length)};
        if (!pbe2 || pbe2->keyfunc == nullptr)
            return;
        X509_ALGOR_get0(&oid, &type, &value, pbe2->keyfunc);
        if (type != V_ASN1_SEQUENCE || value == nullptr)
            return;
        params = static_cast<const ASN1_STRING*>(value);
        p = ASN1_STRING_get0_data(params);
        const long kdf_length = ASN1_STRING_length(params);
        switch (OBJ_obj2nid(oid)) {
        case NID_id_pbkdf2:
            if (const Pbkdf2ParamPtr kdf{d2i_PBKDF2PARAM(nullptr, &p, kdf_length)})
                add(count(kdf->iter));
            break;
        case NID_id_scrypt:
            if (const ScryptParamsPtr kdf{d2i_SCRYPT_PARAMS(nullptr, &p, kdf_length)}) {
                add(times(times(count(kdf->costParameter), count(kdf->blockSize)),
                          count(kdf->parallelizationParameter)));
            }
            break;
        default: break;
        }
    }

    // The keys and certificates among the bags, nested safe contents included, and what the
    // shrouded keys derive.
    void add_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth = 0)
    {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag: ++m_keys; break;
            case NID_certBag: ++m_certificates; break;
            case NID_pkcs8ShroudedKeyBag:
                ++m_keys;
                if (const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag)) {
                    const X509_ALGOR* alg = nullptr;
                    X509_SIG_get0(shrouded, &alg, nullptr);
                    add_algorithm(alg);
                }
                break;
            case NID_safeContentsBag:
                if (depth < 8)
                    add_bags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1);
                else
                    add(UINT64_MAX);
                break;
            default: break;
            }
        }
    }

private:
    static std::uint64_t times(std::uint64_t a, std::uint64_t b) noexcept
    {
        return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
    }

    std::uint64_t m_total = 0;
    std::size_t m_keys = 0;
    std::size_t m_certificates = 0;
};

// The bags of the safes in the clear, and the encryption of the others, which it gives back.
std::vector<PKCS7*> add_clear_safes(STACK_OF(PKCS7) * safes, KeystoreDemand& demand)
{
    std::vector<PKCS7*> encrypted;
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        const int nid = OBJ_obj2nid(p7->type);
        if (nid == NID_pkcs7_data) {
            const Pkcs12BagStackPtr bags(PKCS12_unpack_p7data(p7));
            if (bags)
                demand.add_bags(bags.get());
        } else if (nid == NID_pkcs7_encrypted && p7->d.encrypted != nullptr && p7->d.encrypted->enc_data != nullptr) {
            demand.add_algorithm(p7->d.encrypted->enc_data->algorithm);
            encrypted.push_back(p7);
        }
    }
    return encrypted;
}

Result<Pkcs12Ptr> decode_pkcs12(ByteView bytes)
{
    const unsigned char* p = bytes.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, offered_length(bytes)));
    if (!p12)
        return std::unexpected(crypto_error_from_openssl());
    return p12;
}

// The MAC, the encrypted safes and every bag. The bags inside an encrypted safe are only seen
// once it is decrypted, which is done only when what was counted so far is within the limits
// (so that decryption is bounded too).
Result<void> check_keystore_demand(PKCS12* p12, const char* pass)
{
    KeystoreDemand demand;
    const auto refused = [&]() -> Result<void> {
        if (!demand.within_limit())
            return std::unexpected(CoreError::crypto(
                fmt::format("P12 asks for {} key derivation iterations, more than the {} that any real keystore needs",
                            demand.total() == UINT64_MAX ? std::string("unbounded") : std::to_string(demand.total()),
                            max_key_derivation_iterations)));
        if (!demand.few_entries())
            return std::unexpected(CoreError::crypto(
                fmt::format("P12 holds {} keys and {} certificates, more than the {} keys and {} certificates "
                            "that any real keystore holds",
                            demand.keys(), demand.certificates(), max_keystore_keys, max_keystore_certificates)));
        return {};
    };
    if (PKCS12_mac_present(p12) == 1) {
        const ASN1_INTEGER* iterations = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
        demand.add(count(iterations));
    }
    Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes)
        return {}; // the library reports it
    const std::vector<PKCS7*> encrypted = add_clear_safes(safes.get(), demand);
    VELLUM_TRY(refused());
    for (PKCS7* p7 : encrypted) {
        Pkcs12BagStackPtr bags(PKCS12_unpack_p7encdata(p7, pass, -1));
        // An empty password may also stand for none, as the library's own parse tries.
        if (!bags && *pass == '\0')
            bags.reset(PKCS12_unpack_p7encdata(p7, nullptr, 0));
        if (bags)
            demand.add_bags(bags.get());
        VELLUM_TRY(refused());
    }
    ERR_clear_error();
    return {};
}

// The library's parse takes a password only with a MAC made of it. A keystore written without
// a MAC (`openssl pkcs12 -export -nomac`) still has its keys, or its safes, encrypted with its
// password: the structure read here is given a MAC of the password offered, so that decryption
// alone tells a wrong one. An empty password the library already takes without a MAC.
void mac_for_parsing(PKCS12* p12, const char* pass)
{
    if (PKCS12_mac_present(p12) == 1 || *pass == '\0')
        return;
    // Where no MAC can be made (contents without data), the structure stays without one, and the
    // parse refuses it as it refuses any keystore without a MAC under a password.
    if (PKCS12_set_mac(p12, pass, -1, nullptr, 0, 1, nullptr) != 1)
        ERR_clear_error();
}

} // namespace

Result<std::size_t> keys_in_clear(ByteView bytes)
{
    ensure_providers();
    OpensslErrorGuard guard;
    const Pkcs12Ptr p12 = VELLUM_TRY(decode_pkcs12(bytes));
    KeystoreDemand seen;
    if (const Pkcs7StackPtr safes{PKCS12_unpack_authsafes(p12.get())})
        (void)add_clear_safes(safes.get(), seen);
    ERR_clear_error();
    return seen.keys();
}

Result<OpenedKeystore> open_keystore(ByteView bytes, std::string_view password)
{
    ensure_providers();
    OpensslErrorGuard guard;
    const Pkcs12Ptr p12 = VELLUM_TRY(decode_pkcs12(bytes));
    if (const auto nul = password.find('\0'); nul != std::string_view::npos)
        return std::unexpected(CoreError::crypto(fmt::format("invalid password: {}", nul_position_text(nul))));
    const SecretString pass(password);
    VELLUM_TRY(check_keystore_demand(p12.get(), pass.c_str()));
    mac_for_parsing(p12.get(), pass.c_str());

    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    if (PKCS12_parse(p12.get(), pass.c_str(), &key, &cert, &ca) != 1)
        return std::unexpected(
            CoreError::wrong_password(fmt::format("P12 cannot be opened: {}", openssl_error_text())));
    OpenedKeystore out{PrivateKey::adopt(key), Certificate::adopt(cert), {}};
    X509StackPtr others(ca);
    if (others) {
        out.other_certificates.reserve(static_cast<std::size_t>(sk_X509_num(others.get())));
        while (sk_X509_num(others.get()) > 0)
            out.other_certificates.push_back(Certificate::adopt(sk_X509_shift(others.get())));
    }
    if (!out.key)
        return std::unexpected(CoreError::crypto("P12 has no main private key"));
    if (!out.certificate)
        return std::unexpected(CoreError::crypto("P12 has no main certificate"));
    return out;
}

Result<KeystoreContents> inspect_keystore_file(ByteView bytes, std::string_view password)
{
    OpenedKeystore opened = VELLUM_TRY(open_keystore(bytes, password));
    OpensslErrorGuard guard;
    std::vector<Certificate> certificates;
    certificates.reserve(opened.other_certificates.size() + 1);
    certificates.push_back(std::move(opened.certificate));
    for (Certificate& c : opened.other_certificates)
        certificates.push_back(std::move(c));

    // Second reading, through a memory stream, for the walk over the safes. Parsing it again
    // with the password would give the key open_keystore already found (same bytes, same
    // password) at the cost of every key derivation once more, so that key is used.
    const SecretString pass(password);
    BioPtr bio(BIO_new_mem_buf(bytes.data(), offered_length(bytes)));
    if (!bio)
        return std::unexpected(CoreError::crypto("failed to create BIO from P12 data"));
    Pkcs12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12)
        return std::unexpected(CoreError::crypto("failed to parse PKCS12 structure"));

    std::vector<CollectedKey> keys;
    collect(keys, std::move(opened.key));
    collect_plain_keys(p12.get(), pass.c_str(), keys);
    if (keys.empty())
        return std::unexpected(CoreError::crypto("no private keys found in P12"));

    std::vector<PrivateKey> found;
    found.reserve(keys.size());
    for (CollectedKey& k : keys)
        found.push_back(std::move(k.key));
    return classify(std::move(found), certificates);
}

bool reads_as_issued(const PrivateKey& key, const Certificate& certificate, std::span<const Certificate> chain)
{
    OpensslErrorGuard guard;
    std::vector<Certificate> certificates{certificate};
    certificates.insert(certificates.end(), chain.begin(), chain.end());
    auto contents = classify({key}, certificates);
    const auto* issued = contents ? std::get_if<IssuedContents>(&*contents) : nullptr;
    return issued != nullptr && X509_cmp(issued->certificate.get(), certificate.get()) == 0;
}

} // namespace vellum::core::crypto
