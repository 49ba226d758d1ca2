/*
 * Builds a four-level test chain: a self-signed root, a CA signed by the root, and two holder
 * certificates signed by that CA, each with its own fresh key. issue does the shared certificate
 * work, while make_root, make_ca and make_holder_cert supply names and key usages, and assemble
 * turns the chain into DER and moves the two holder keys into a CardPki. load_or_make_card_pki
 * keeps each level on disk as a PEM certificate and key pair under an exclusive lock, and reuses a
 * pair only while it still verifies against the level above. Because of that check, a new root
 * forces a new CA, and a new CA forces new holder certificates. share_card_pki copies the DER
 * bytes and shares the keys through OpenSSL reference counts.
 */
#include "card_pki.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vellum::tools::virtual_eid {

namespace {

struct X509Free {
    void operator()(X509* p) const noexcept { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct BioFree {
    void operator()(BIO* p) const noexcept { BIO_free_all(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct NameFree {
    void operator()(X509_NAME* p) const noexcept { X509_NAME_free(p); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

using Error = std::unexpected<std::string>;

// Drains the whole OpenSSL error queue, appending each entry after ": ", so the queue is empty
// afterwards; with nothing queued the result is just `what`.
std::string openssl_text(const char* what)
{
    std::string text = what;
    unsigned long e = 0;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    return text;
}

// Callers test the result for null, which is how a failed generation is reported.
PkeyPtr generate_key(KeyType type)
{
    return PkeyPtr(type == KeyType::rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-384"));
}

// Any key that is not EC counts as RSA.
KeyType type_of(EVP_PKEY* key)
{
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC ? KeyType::ec : KeyType::rsa;
}

// Each entry is appended as a new RDN at the end of the name, in list order, which makes the order
// part of the name that X509_NAME_cmp later compares.
NamePtr make_name(std::initializer_list<std::pair<const char*, std::string>> entries)
{
    NamePtr name(X509_NAME_new());
    for (const auto& [field, value] : entries)
        X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    return name;
}

// The CN joins the names with the role, e.g. first_names "A B", last_name "C" and role "Signature"
// give "A B C (Signature)". matches_holder rebuilds this name for comparison, so changing its
// layout causes every stored card certificate to be reissued.
NamePtr holder_name(const CardHolder& holder, const char* role)
{
    return make_name({{"C", "BE"},
                      {"CN", holder.first_names + " " + holder.last_name + " (" + role + ")"},
                      {"SN", holder.last_name},
                      {"GN", holder.first_names},
                      {"serialNumber", holder.ssin}});
}

// The context names the issuer so that the authority key identifier can be taken from it; for a
// self-signed certificate the certificate itself is passed as issuer.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `subject`, signed by the issuer's key (self-signed when the
// issuer certificate is null).
std::expected<X509Ptr, std::string> issue(EVP_PKEY* key, X509_NAME* subject, X509* issuer, EVP_PKEY* issuer_key,
                                          bool ca, const char* key_usage)
{
    X509Ptr cert(X509_new());
    // Version value 2 is X.509 v3, which is required for the extensions added below.
    X509_set_version(cert.get(), 2);
    BIGNUM* serial = BN_new();
    // BN_RAND_TOP_ONE sets the top bit, so every serial is exactly 64 bits long and positive.
    BN_rand(serial, 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    // Validity starts one day before now and ends 3650 days after now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_set_subject_name(cert.get(), subject);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
    X509_set_pubkey(cert.get(), key);
    X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
    // The subject key identifier is added before the authority key identifier, so that for the
    // self-signed root "keyid:always" finds the identifier just placed on the certificate itself.
    if (!add_extension(cert.get(), issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") ||
        !add_extension(cert.get(), issuer_cert, NID_key_usage, key_usage) ||
        !add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash") ||
        !add_extension(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always"))
        return Error(openssl_text("cannot add certificate extension"));
    // The digest follows the signer's key, not the subject's: an EC issuer signs with SHA-384 and
    // any other key type with SHA-256.
    const EVP_MD* md = EVP_PKEY_get_base_id(issuer_key) == EVP_PKEY_EC ? EVP_sha384() : EVP_sha256();
    if (X509_sign(cert.get(), issuer_key, md) <= 0)
        return Error(openssl_text("cannot sign certificate"));
    return cert;
}

// If encoding fails the length is negative and the result is empty; OPENSSL_free then receives a
// null pointer.
Bytes to_der(X509* cert)
{
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    Bytes der(out, out + (len > 0 ? len : 0));
    OPENSSL_free(out);
    return der;
}

// A certificate together with the private key for its public key.
struct Issued {
    X509Ptr cert;
    PkeyPtr key;
};

std::expected<Issued, std::string> make_root(KeyType type)
{
    PkeyPtr key = generate_key(type);
    if (!key)
        return Error(openssl_text("cannot generate key"));
    auto name = make_name({{"C", "BE"}, {"CN", "Virtual eID Test Root CA"}});
    auto cert = issue(key.get(), name.get(), nullptr, key.get(), true, "critical,keyCertSign,cRLSign");
    if (!cert)
        return Error(cert.error());
    return Issued{std::move(*cert), std::move(key)};
}

std::expected<Issued, std::string> make_ca(KeyType type, const Issued& root)
{
    PkeyPtr key = generate_key(type);
    if (!key)
        return Error(openssl_text("cannot generate key"));
    auto name = make_name({{"C", "BE"}, {"CN", "Virtual eID Test Citizen CA"}, {"serialNumber", "202601"}});
    auto cert = issue(key.get(), name.get(), root.cert.get(), root.key.get(), true, "critical,keyCertSign,cRLSign");
    if (!cert)
        return Error(cert.error());
    return Issued{std::move(*cert), std::move(key)};
}

std::expected<Issued, std::string> make_holder_cert(KeyType type, const Issued& ca, const CardHolder& holder,
                                                    bool authentication)
{
    PkeyPtr key = generate_key(type);
    if (!key)
        return Error(openssl_text("cannot generate key"));
    auto name = holder_name(holder, authentication ? "Authentication" : "Signature");
    auto cert = issue(key.get(), name.get(), ca.cert.get(), ca.key.get(), false,
                      authentication ? "critical,digitalSignature" : "critical,nonRepudiation");
    if (!cert)
        return Error(cert.error());
    return Issued{std::move(*cert), std::move(key)};
}

// Returns nothing if either file cannot be opened or parsed, or if the key does not match the
// certificate's public key. The error queue is cleared so that stale entries do not end up in a
// later openssl_text message.
std::optional<Issued> load_pair(const std::filesystem::path& cert_path, const std::filesystem::path& key_path)
{
    BioPtr cb(BIO_new_file(cert_path.c_str(), "r"));
    BioPtr kb(BIO_new_file(key_path.c_str(), "r"));
    if (!cb || !kb) {
        ERR_clear_error();
        return std::nullopt;
    }
    X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return Issued{std::move(cert), std::move(key)};
}

// Written to a temporary file and renamed, so a reader never sees half a file.
std::expected<void, std::string> store_pair(const Issued& issued, const std::filesystem::path& cert_path,
                                            const std::filesystem::path& key_path)
{
    // Each file is written as "<path>.tmp" and then renamed. The BIO is released before the rename
    // so the data is flushed and the file closed first.
    const auto write = [](const std::filesystem::path& path, auto&& writer) -> bool {
        const auto tmp = path.string() + ".tmp";
        BioPtr bio(BIO_new_file(tmp.c_str(), "w"));
        if (!bio || !writer(bio.get()))
            return false;
        bio.reset();
        return std::rename(tmp.c_str(), path.c_str()) == 0;
    };
    // The key is written before the certificate, so a certificate that exists on disk had its key
    // stored before it.
    if (!write(key_path, [&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        }))
        return Error(openssl_text(("cannot write " + key_path.string()).c_str()));
    if (!write(cert_path, [&](BIO* b) { return PEM_write_bio_X509(b, issued.cert.get()) == 1; }))
        return Error(openssl_text(("cannot write " + cert_path.string()).c_str()));
    return {};
}

// Checks only that the issuer's key verifies the signature; names and validity dates are not
// compared.
bool issued_by(const Issued& cert, const Issued& issuer)
{
    return X509_verify(cert.cert.get(), issuer.key.get()) == 1 && (ERR_clear_error(), true);
}

// A stored card certificate passes only when its key type, its exact subject name and its
// signature by the current CA all match. A change of holder data, key type or CA therefore leads
// to reissue.
bool matches_holder(const Issued& cert, KeyType type, const Issued& ca, const CardHolder& holder, bool authentication)
{
    auto expected_name = holder_name(holder, authentication ? "Authentication" : "Signature");
    const bool ok = type_of(cert.key.get()) == type &&
                    X509_NAME_cmp(X509_get_subject_name(cert.cert.get()), expected_name.get()) == 0 &&
                    X509_verify(cert.cert.get(), ca.key.get()) == 1;
    ERR_clear_error();
    return ok;
}

// The holder keys are moved out of `auth` and `nonrep`, leaving those pairs without keys. The root
// and CA keys are not carried into the result.
CardPki assemble(KeyType type, const Issued& root, const Issued& ca, Issued& auth, Issued& nonrep)
{
    CardPki pki;
    pki.key_type = type;
    pki.root_der = to_der(root.cert.get());
    pki.ca_der = to_der(ca.cert.get());
    pki.auth_der = to_der(auth.cert.get());
    pki.nonrep_der = to_der(nonrep.cert.get());
    pki.auth_key = std::move(auth.key);
    pki.nonrep_key = std::move(nonrep.key);
    return pki;
}

// Takes an exclusive flock on ".virtual-eid.lock" in the directory and holds it until the
// descriptor is closed. A second process blocks in the constructor until then. If the file cannot
// be opened, no lock is taken and the work goes ahead anyway.
class DirLock {
public:
    explicit DirLock(const std::filesystem::path& dir)
        : m_fd(::open((dir / ".virtual-eid.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644))
    {
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;
    ~DirLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    int m_fd;
};

} // namespace

// Levels are built top down, each one signed by the one before. The first failure is returned and
// nothing is written to disk.
std::expected<CardPki, std::string> make_card_pki(KeyType type, const CardHolder& holder)
{
    auto root = make_root(type);
    if (!root)
        return Error(root.error());
    auto ca = make_ca(type, *root);
    if (!ca)
        return Error(ca.error());
    auto auth = make_holder_cert(type, *ca, holder, true);
    if (!auth)
        return Error(auth.error());
    auto nonrep = make_holder_cert(type, *ca, holder, false);
    if (!nonrep)
        return Error(nonrep.error());
    return assemble(type, *root, *ca, *auth, *nonrep);
}

std::expected<CardPki, std::string> load_or_make_card_pki(const std::filesystem::path& dir, KeyType type,
                                                          const CardHolder& holder)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return Error("cannot create " + dir.string() + ": " + ec.message());
    // The lock stays in place until the function returns, covering every load and store below.
    DirLock lock(dir);

    auto root = load_pair(dir / "root.pem", dir / "root.key");
    if (!root) {
        auto made = make_root(type);
        if (!made)
            return Error(made.error());
        if (auto stored = store_pair(*made, dir / "root.pem", dir / "root.key"); !stored)
            return Error(stored.error());
        root = std::move(*made);
    }
    auto ca = load_pair(dir / "ca.pem", dir / "ca.key");
    if (!ca || !issued_by(*ca, *root)) {
        // A replacement CA takes the key type of the existing root rather than `type`, so a stored
        // root of the other type keeps its type one level down, while the card certificates below
        // use `type`.
        auto made = make_ca(type_of(root->key.get()), *root);
        if (!made)
            return Error(made.error());
        if (auto stored = store_pair(*made, dir / "ca.pem", dir / "ca.key"); !stored)
            return Error(stored.error());
        ca = std::move(*made);
    }
    // Index 0 is the authentication pair and index 1 the non-repudiation pair, matching
    // `authentication` in the loop.
    std::optional<Issued> card[2];
    const char* names[2][2] = {{"auth.pem", "auth.key"}, {"nonrep.pem", "nonrep.key"}};
    for (int i = 0; i < 2; ++i) {
        const bool authentication = i == 0;
        card[i] = load_pair(dir / names[i][0], dir / names[i][1]);
        if (!card[i] || !matches_holder(*card[i], type, *ca, holder, authentication)) {
            auto made = make_holder_cert(type, *ca, holder, authentication);
            if (!made)
                return Error(made.error());
            if (auto stored = store_pair(*made, dir / names[i][0], dir / names[i][1]); !stored)
                return Error(stored.error());
            card[i] = std::move(*made);
        }
    }
    return assemble(type, *root, *ca, *card[0], *card[1]);
}

// Each key gains one reference before the new pointer adopts it, so both CardPki values own a
// reference and each PkeyFree releases only its own.
CardPki share_card_pki(const CardPki& pki)
{
    CardPki out;
    out.key_type = pki.key_type;
    out.root_der = pki.root_der;
    out.ca_der = pki.ca_der;
    out.auth_der = pki.auth_der;
    out.nonrep_der = pki.nonrep_der;
    EVP_PKEY_up_ref(pki.auth_key.get());
    EVP_PKEY_up_ref(pki.nonrep_key.get());
    out.auth_key.reset(pki.auth_key.get());
    out.nonrep_key.reset(pki.nonrep_key.get());
    return out;
}

} // namespace vellum::tools::virtual_eid
