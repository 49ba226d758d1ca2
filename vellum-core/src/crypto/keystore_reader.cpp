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

// The key's private DER; empty when it cannot be encoded.
SecretBytes private_key_der(const EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int len = i2d_PrivateKey(key, &der);
    if (len <= 0) {
        OPENSSL_free(der);
        return {};
    }
    SecretBytes out(static_cast<std::size_t>(len));
    std::copy(der, der + len, out.data());
    common::wipe_bytes(der, static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

// The keys in order, each kept once: a key whose private DER equals that of a key kept before
// is dropped, and one whose DER cannot be made equals none. Keys with different public halves
// cannot share a DER, so only those that share one are encoded.
std::vector<PrivateKey> distinct_keys(std::vector<PrivateKey> keys)
{
    std::vector<PrivateKey> kept;
    std::vector<std::optional<SecretBytes>> ders;
    const auto der_of = [&](std::size_t i) -> const SecretBytes& {
        if (!ders[i])
            ders[i] = private_key_der(kept[i].get());
        return *ders[i];
    };
    for (PrivateKey& key : keys) {
        std::optional<SecretBytes> der;
        bool repeated = false;
        for (std::size_t i = 0; i < kept.size() && !repeated; ++i) {
            if (EVP_PKEY_eq(kept[i].get(), key.get()) == 0)
                continue;
            if (!der)
                der = private_key_der(key.get());
            const SecretBytes& other = der_of(i);
            repeated = der->size() != 0 && der->size() == other.size() &&
                       std::equal(der->data(), der->data() + der->size(), other.data());
        }
        if (repeated)
            continue;
        kept.push_back(std::move(key));
        ders.push_back(std::move(der));
    }
    return kept;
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

// A ContentInfo of the authenticated safe (RFC 7292, section 4.1) and its bags: unpacked when
// it is data, decrypted when it is encrypted data, either once; none before, or where that fails.
struct Safe {
    PKCS7* content = nullptr; // owned by the stack of the authenticated safe
    Pkcs12BagStackPtr bags;
};

bool is_encrypted(const Safe& safe)
{
    return OBJ_obj2nid(safe.content->type) == NID_pkcs7_encrypted;
}

// The safes, with the bags of those in the clear counted, and the encryption of the others.
std::vector<Safe> add_clear_safes(STACK_OF(PKCS7) * safes, KeystoreDemand& demand)
{
    std::vector<Safe> out;
    out.reserve(static_cast<std::size_t>(std::max(sk_PKCS7_num(safes), 0)));
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        Safe safe{sk_PKCS7_value(safes, i), nullptr};
        const PKCS7* p7 = safe.content;
        const int nid = OBJ_obj2nid(p7->type);
        if (nid == NID_pkcs7_data) {
            safe.bags.reset(PKCS12_unpack_p7data(safe.content));
            if (safe.bags)
                demand.add_bags(safe.bags.get());
        } else if (nid == NID_pkcs7_encrypted && p7->d.encrypted != nullptr && p7->d.encrypted->enc_data != nullptr) {
            demand.add_algorithm(p7->d.encrypted->enc_data->algorithm);
        }
        out.push_back(std::move(safe));
    }
    return out;
}

Result<Pkcs12Ptr> decode_pkcs12(ByteView bytes)
{
    const unsigned char* p = bytes.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, offered_length(bytes)));
    if (!p12)
        return std::unexpected(crypto_error_from_openssl());
    return p12;
}

Result<void> refuse_beyond_limits(const KeystoreDemand& demand)
{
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
}

// The password the safes and keys are decrypted with, as the library's parse chooses it by the
// MAC: an empty one also stands for none, which PKCS#12 tells apart from it. Without a MAC the
// password given stands (an empty one for none), and decryption alone tells a wrong one.
// Nothing when the MAC is not made of the password.
std::optional<const char*> mac_password(PKCS12* p12, const char* pass)
{
    const bool mac = PKCS12_mac_present(p12) == 1;
    if (*pass == '\0') {
        if (!mac || PKCS12_verify_mac(p12, nullptr, 0) == 1)
            return nullptr;
        if (PKCS12_verify_mac(p12, "", 0) == 1)
            return pass;
        return std::nullopt;
    }
    if (!mac || PKCS12_verify_mac(p12, pass, -1) == 1)
        return pass;
    return std::nullopt;
}

// One walk over the bags of every safe, as the library's parse walks them: the first key bag
// gives the main key; every X.509 certificate bag a certificate, with its localKeyID and
// friendlyName; nested safe contents are walked where they stand. Where the parse fails, the
// walk does (false). For an inspection it also takes the other keys of the bags of the safes in
// the clear, where this system's keystores keep the ETK key; one that does not decrypt or
// convert is passed over.
class KeystoreWalk {
public:
    KeystoreWalk(const char* pass, bool want_other_keys) : m_pass(pass), m_want_other_keys(want_other_keys) {}

    bool safes(const std::vector<Safe>& safes)
    {
        for (const Safe& safe : safes) {
            const int nid = OBJ_obj2nid(safe.content->type);
            if (nid != NID_pkcs7_data && nid != NID_pkcs7_encrypted)
                continue;
            if (!safe.bags || !walk_bags(safe.bags.get(), nid == NID_pkcs7_data))
                return false;
        }
        return true;
    }

    PrivateKey key;
    std::vector<Certificate> certificates; // in file order
    std::vector<PrivateKey> other_keys;    // in file order, repeats kept

private:
    bool walk_bags(const STACK_OF(PKCS12_SAFEBAG) * list, bool in_clear)
    {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(list); ++i)
            if (!walk_bag(sk_PKCS12_SAFEBAG_value(list, i), in_clear))
                return false;
        return true;
    }

    bool walk_bag(const PKCS12_SAFEBAG* bag, bool in_clear)
    {
        const ASN1_TYPE* name = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
        if (name != nullptr && name->type != V_ASN1_BMPSTRING)
            return false;
        const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
        if (id != nullptr && id->type != V_ASN1_OCTET_STRING)
            return false;
        const bool other_key = key && in_clear && m_want_other_keys;
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
            if (!key)
                return take_main(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
            if (other_key)
                take_other(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
            return true;
        case NID_pkcs8ShroudedKeyBag: {
            if (key && !other_key)
                return true;
            const Pkcs8Ptr p8(PKCS12_decrypt_skey(bag, m_pass, -1));
            EVP_PKEY* decrypted = p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr;
            if (!key)
                return take_main(decrypted);
            take_other(decrypted);
            return true;
        }
        case NID_certBag: return certificate(bag, name, id);
        case NID_safeContentsBag: return walk_bags(PKCS12_SAFEBAG_get0_safes(bag), false);
        default: return true;
        }
    }

    bool take_main(EVP_PKEY* decoded)
    {
        key = PrivateKey::adopt(decoded);
        return static_cast<bool>(key);
    }

    void take_other(EVP_PKEY* decoded)
    {
        if (decoded != nullptr)
            other_keys.push_back(PrivateKey::adopt(decoded));
    }

    bool certificate(const PKCS12_SAFEBAG* bag, const ASN1_TYPE* name, const ASN1_TYPE* id)
    {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate)
            return true;
        Certificate cert = Certificate::adopt(PKCS12_SAFEBAG_get1_cert(bag));
        if (!cert)
            return false;
        if (id != nullptr &&
            X509_keyid_set1(cert.get(), id->value.octet_string->data, id->value.octet_string->length) != 1)
            return false;
        if (name != nullptr) {
            unsigned char* alias = nullptr;
            const int len = ASN1_STRING_to_UTF8(&alias, name->value.bmpstring);
            if (len >= 0) {
                const int set = X509_alias_set1(cert.get(), alias, len);
                OPENSSL_free(alias);
                if (set != 1)
                    return false;
            }
        }
        certificates.push_back(std::move(cert));
        return true;
    }

    const char* m_pass;
    bool m_want_other_keys;
};

// The library's parse takes a password only with a MAC made of it. A keystore written without
// a MAC (`openssl pkcs12 -export -nomac`) still has its keys, or its safes, encrypted with its
// password: the structure it is given has a MAC of the password offered, so that decryption
// alone tells a wrong one, as in the walk. An empty password the library already takes without
// a MAC.
void mac_for_parsing(PKCS12* p12, const char* pass)
{
    if (PKCS12_mac_present(p12) == 1 || *pass == '\0')
        return;
    // Where no MAC can be made (contents without data), the structure stays without one, and the
    // parse refuses it as it refuses any keystore without a MAC under a password.
    if (PKCS12_set_mac(p12, pass, -1, nullptr, 0, 1, nullptr) != 1)
        ERR_clear_error();
}

// Why the library does not open the keystore, in its own words: its parse fails where the walk
// failed, and its error text is the one such a keystore has always been refused with.
CoreError refusal(PKCS12* p12, const char* pass)
{
    ERR_clear_error();
    mac_for_parsing(p12, pass);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    if (PKCS12_parse(p12, pass, &key, &cert, &ca) == 1) {
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_pop_free(ca, X509_free);
    }
    return CoreError::wrong_password(fmt::format("P12 cannot be opened: {}", openssl_error_text()));
}

struct ReadKeystore {
    OpenedKeystore opened;
    std::vector<PrivateKey> other_keys; // asked for by an inspection
};

// The one reading of a keystore: its demand bounded first, the MAC checked once, each safe and
// each key bag that is needed decrypted once. The bags inside an encrypted safe are only seen
// once it is decrypted, which is done only when what was counted so far is within the limits
// (so that decryption is bounded too).
Result<ReadKeystore> read_keystore(ByteView bytes, std::string_view password, bool other_keys)
{
    ensure_providers();
    OpensslErrorGuard guard;
    const Pkcs12Ptr p12 = VELLUM_TRY(decode_pkcs12(bytes));
    if (const auto nul = password.find('\0'); nul != std::string_view::npos)
        return std::unexpected(CoreError::crypto(fmt::format("invalid password: {}", nul_position_text(nul))));
    const SecretString pass(password);

    KeystoreDemand demand;
    if (PKCS12_mac_present(p12.get()) == 1) {
        const ASN1_INTEGER* iterations = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12.get());
        demand.add(count(iterations));
    }
    const Pkcs7StackPtr all(PKCS12_unpack_authsafes(p12.get()));
    if (!all) {
        VELLUM_TRY(refuse_beyond_limits(demand));
        return std::unexpected(refusal(p12.get(), pass.c_str()));
    }
    std::vector<Safe> safes = add_clear_safes(all.get(), demand);
    VELLUM_TRY(refuse_beyond_limits(demand));
    const auto decrypting = mac_password(p12.get(), pass.c_str());
    if (!decrypting)
        return std::unexpected(refusal(p12.get(), pass.c_str()));
    for (Safe& safe : safes) {
        if (!is_encrypted(safe))
            continue;
        safe.bags.reset(PKCS12_unpack_p7encdata(safe.content, *decrypting, -1));
        if (safe.bags)
            demand.add_bags(safe.bags.get());
        VELLUM_TRY(refuse_beyond_limits(demand));
    }

    KeystoreWalk walk(*decrypting, other_keys);
    if (!walk.safes(safes))
        return std::unexpected(refusal(p12.get(), pass.c_str()));
    ERR_clear_error();

    // The library's choice: the first certificate of the main key; the others in file order.
    ReadKeystore out{{std::move(walk.key), {}, {}}, std::move(walk.other_keys)};
    OpenedKeystore& opened = out.opened;
    opened.other_certificates.reserve(walk.certificates.size());
    for (Certificate& c : walk.certificates) {
        if (opened.key && !opened.certificate) {
            ERR_set_mark();
            const bool of_key = X509_check_private_key(c.get(), opened.key.get()) == 1;
            ERR_pop_to_mark();
            if (of_key) {
                opened.certificate = std::move(c);
                continue;
            }
        }
        opened.other_certificates.push_back(std::move(c));
    }
    if (!opened.key)
        return std::unexpected(CoreError::crypto("P12 has no main private key"));
    if (!opened.certificate)
        return std::unexpected(CoreError::crypto("P12 has no main certificate"));
    return out;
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
    ReadKeystore read = VELLUM_TRY(read_keystore(bytes, password, false));
    return std::move(read.opened);
}

Result<KeystoreContents> inspect_keystore_file(ByteView bytes, std::string_view password)
{
    ReadKeystore read = VELLUM_TRY(read_keystore(bytes, password, true));
    OpensslErrorGuard guard;
    OpenedKeystore& opened = read.opened;
    std::vector<Certificate> certificates;
    certificates.reserve(opened.other_certificates.size() + 1);
    certificates.push_back(std::move(opened.certificate));
    for (Certificate& c : opened.other_certificates)
        certificates.push_back(std::move(c));

    std::vector<PrivateKey> keys;
    keys.reserve(read.other_keys.size() + 1);
    keys.push_back(std::move(opened.key));
    for (PrivateKey& k : read.other_keys)
        keys.push_back(std::move(k));
    keys = distinct_keys(std::move(keys));
    if (keys.empty())
        return std::unexpected(CoreError::crypto("no private keys found in P12"));
    return classify(std::move(keys), certificates);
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
