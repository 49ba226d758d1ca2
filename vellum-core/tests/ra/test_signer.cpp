/*
 * Builds throw-away X.509 material with OpenSSL for tests. Each TestSigner makes an RSA-2048 CA
 * and a leaf key of the chosen type with a certificate that CA signs, and it signs data with the
 * leaf key. The anonymous-namespace helpers generate keys, issue certificates and serialise them
 * to DER or PEM. write_tls_files reuses them for the HTTPS test server's CA and certificate.
 * keystore_signer_from passes the same CA, key and certificate to the production keystore signer
 * by reading them back from PEM, and run_command runs a shell command and collects its output and
 * exit status.
 */
#include "test_signer.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/wait.h>

#include <openssl/pem.h>
#include <openssl/rand.h>

#include "crypto/openssl_ptr.h"

namespace vellum::core::ra::test {

using crypto::BignumPtr;
using crypto::BioPtr;
using crypto::crypto_error_from_openssl;
using crypto::EcdsaSigPtr;
using crypto::EvpMdCtxPtr;
using crypto::EvpPkeyPtr;
using crypto::openssl_error_text;
using crypto::X509ExtensionPtr;
using crypto::X509Ptr;

namespace {

// Turns a failed OpenSSL step into an exception that carries OpenSSL's queued error text.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test signer: ") + what + ": " + openssl_error_text());
}

EvpPkeyPtr generate(KeyType type)
{
    // Makes either a 2048-bit RSA key or an EC key on the P-384 curve, with nothing else to
    // choose.
    EvpPkeyPtr key(type == KeyType::rsa_2048 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    check(key != nullptr, "keygen");
    return key;
}

// Issues an X.509 v3 certificate valid from an hour ago for a year. With no issuer it is
// self-signed: the issuer name is its own subject, and the caller passes the subject key as
// issuer_key. A subject_alt_name makes it a TLS server certificate; otherwise ca decides between
// CA and signing key usages.
X509Ptr make_certificate(EVP_PKEY* subject_key, const std::string& cn, EVP_PKEY* issuer_key, X509* issuer, bool ca,
                         const char* subject_alt_name = nullptr)
{
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The value 2 encodes X.509 version 3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the random 64-bit serial positive as an ASN.1 INTEGER.
    serial[0] &= 0x7F;
    BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    // Backdated an hour so a small clock difference cannot make a fresh certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("BE"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    check(X509_set_pubkey(cert.get(), subject_key) == 1, "set_pubkey");
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extensions are built against the issuer certificate, or against the certificate itself
    // when it is self-signed.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    auto add_ext = [&](int nid, const char* value) {
        X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
        check(ext != nullptr, "extension");
        X509_add_ext(cert.get(), ext.get(), -1);
    };
    add_ext(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (subject_alt_name) {
        add_ext(NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(NID_ext_key_usage, "serverAuth");
        add_ext(NID_subject_alt_name, subject_alt_name);
    } else {
        add_ext(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,nonRepudiation");
    }
    add_ext(NID_subject_key_identifier, "hash");
    // Every certificate is signed with SHA-256 by issuer_key, whatever the key types.
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

// With out set to null, i2d_X509 allocates the buffer itself, so the bytes are copied out and the
// buffer freed with OPENSSL_free.
Bytes der_of(X509* cert)
{
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    check(n > 0, "i2d_X509");
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

// Gives a memory BIO to the writer, then copies what it wrote, since the BIO's buffer goes away
// with the BIO.
std::string pem_of(auto write)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    write(bio.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

} // namespace

struct TestSigner::Keys {
    EvpPkeyPtr ca_key;
    X509Ptr ca;
    EvpPkeyPtr key;
    X509Ptr cert;
};

// The CA is RSA-2048 for both key types; only the leaf follows type.
TestSigner::TestSigner(KeyType type, const std::string& common_name) : m_keys(std::make_unique<Keys>()), m_type(type)
{
    m_keys->ca_key = generate(KeyType::rsa_2048);
    m_keys->ca = make_certificate(m_keys->ca_key.get(), "Test CA", m_keys->ca_key.get(), nullptr, true);
    m_keys->key = generate(type);
    m_keys->cert = make_certificate(m_keys->key.get(), common_name, m_keys->ca_key.get(), m_keys->ca.get(), false);
}

TestSigner::~TestSigner() = default;

// Counts every call, failed ones included. RSA signs with SHA-256 and EC with SHA-384. The first
// EVP_DigestSign, with no buffer, asks for the largest size; the second writes the signature and
// sets its real length, hence the resize.
Result<Bytes> TestSigner::sign(const Bytes& data)
{
    ++m_sign_count;
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    const EVP_MD* md = m_type == KeyType::rsa_2048 ? EVP_sha256() : EVP_sha384();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, m_keys->key.get()) != 1)
        return std::unexpected(crypto_error_from_openssl());
    std::size_t size = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &size, data.data(), data.size()) != 1)
        return std::unexpected(crypto_error_from_openssl());
    Bytes sig(size);
    if (EVP_DigestSign(ctx.get(), sig.data(), &size, data.data(), data.size()) != 1)
        return std::unexpected(crypto_error_from_openssl());
    sig.resize(size);
    if (m_type == KeyType::rsa_2048)
        return sig;
    // XML-DSig wants r || s, each 48 bytes for P-384 (RFC 4050 / RFC 6931 section 2.3.6).
    const unsigned char* p = sig.data();
    // EC signatures come out DER-encoded, so they are parsed here to get r and s.
    EcdsaSigPtr ecdsa(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    if (!ecdsa)
        return std::unexpected(crypto_error_from_openssl());
    Bytes rs(96);
    // Each integer is left-padded with zeros to 48 bytes, so a short r or s still lands at its
    // fixed offset; 48 + 48 makes the 96 bytes.
    BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa.get()), rs.data(), 48);
    BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa.get()), rs.data() + 48, 48);
    return rs;
}

Result<std::vector<Bytes>> TestSigner::certificate_chain() const
{
    // Leaf first, then the self-signed CA that issued it.
    return std::vector<Bytes>{der_of(m_keys->cert.get()), der_of(m_keys->ca.get())};
}

bool TestSigner::is_ec() const
{
    return m_type == KeyType::ec_p384;
}

std::string_view TestSigner::signature_method() const
{
    return m_type == KeyType::rsa_2048 ? signature_method_rsa_sha256 : signature_method_ecdsa_sha384;
}

std::string TestSigner::ca_pem() const
{
    return pem_of([&](BIO* b) { PEM_write_bio_X509(b, m_keys->ca.get()); });
}

std::string TestSigner::certificate_pem() const
{
    return pem_of([&](BIO* b) { PEM_write_bio_X509(b, m_keys->cert.get()); });
}

std::string TestSigner::key_pem() const
{
    return pem_of(
        [&](BIO* b) { PEM_write_bio_PrivateKey(b, m_keys->key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

namespace {
// Reads one object from a PEM string with the given OpenSSL reader and hands the raw pointer to
// T::adopt; that pointer is null when parsing fails.
template <class T>
T read_pem(const std::string& pem, auto reader)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return T::adopt(reader(bio.get(), nullptr, nullptr, nullptr));
}
} // namespace

crypto::KeystoreSigner keystore_signer_from(const TestSigner& material)
{
    // The CA goes in as a one-element list, followed by the private key and the leaf certificate,
    // each read back from this signer's PEM text.
    return crypto::KeystoreSigner({read_pem<crypto::Certificate>(material.ca_pem(), PEM_read_bio_X509)},
                                  read_pem<crypto::PrivateKey>(material.key_pem(), PEM_read_bio_PrivateKey),
                                  read_pem<crypto::Certificate>(material.certificate_pem(), PEM_read_bio_X509));
}

TlsFiles write_tls_files(const TempDir& dir, const std::string& stem)
{
    EvpPkeyPtr ca_key = generate(KeyType::rsa_2048);
    X509Ptr ca = make_certificate(ca_key.get(), stem + " CA", ca_key.get(), nullptr, true);
    EvpPkeyPtr key = generate(KeyType::ec_p384);
    X509Ptr cert = make_certificate(key.get(), "127.0.0.1", ca_key.get(), ca.get(), false,
                                    "IP:127.0.0.1,DNS:localhost");
    TlsFiles files;
    files.ca = dir.write(stem + "-ca.pem", pem_of([&](BIO* b) { PEM_write_bio_X509(b, ca.get()); }));
    files.certificate = dir.write(stem + "-server.pem", pem_of([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); }));
    files.key = dir.write(stem + "-server.key", pem_of([&](BIO* b) {
                              PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                          }));
    return files;
}

CommandResult run_command(const std::string& command)
{
    CommandResult r;
    // 2>&1 merges standard error into the captured output.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    // When popen fails, the result keeps status -1 and an empty output.
    if (!pipe)
        return r;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        r.output.append(buf, n);
    const int status = ::pclose(pipe);
    // An exit that is not a normal one, such as death by a signal, also gives -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

} // namespace vellum::core::ra::test
