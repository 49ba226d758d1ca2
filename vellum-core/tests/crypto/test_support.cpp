/*
 * Helpers the crypto tests use to build keys and certificates in memory, write them out as bytes,
 * PEM or plain text, and drive the openssl command line through sh. make_certificate turns a
 * CertSpec into a v3 X.509 certificate signed either by its own key or by an issuer's key.
 * certificate_pem and key_pem produce text that write_text can put in files for the CLI, and run
 * collects what the CLI prints. rsa_key and ec_key turn a failed key generation into an exception
 * so tests can call them inline.
 */
#include "test_support.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <openssl/pem.h>
#include <sys/wait.h>

namespace vellum::core::crypto::test {

// Appending 2>&1 merges stderr into the captured output. The buffer is read until fread returns
// zero.
CommandResult run(const std::string& command)
{
    CommandResult result;
    const std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    // If the pipe cannot be opened, the default result is returned: exit_code -1 and empty output.
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    // A command that did not exit normally, for example one killed by a signal, also reports -1,
    // so it can be told apart from any real exit status.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void write_file(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Wraps the text in single quotes and turns each embedded quote into '\'' (close the quote, add an
// escaped quote, reopen the quote). For example, it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out += "'";
    return out;
}

Certificate make_certificate(const PrivateKey& key, const CertSpec& spec)
{
    X509* x = X509_new();
    if (x == nullptr)
        throw std::runtime_error("X509_new");
    // The raw X509 is adopted at once so that it is freed if X509_sign throws further down.
    Certificate cert = Certificate::adopt(x);
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
    // A zero bound means the current time. A zero not_after means now plus days times 86400
    // seconds, so the default 365 days gives 31,536,000 s.
    if (spec.not_before != 0)
        ASN1_TIME_set(X509_getm_notBefore(x), spec.not_before);
    else
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
    if (spec.not_after != 0)
        ASN1_TIME_set(X509_getm_notAfter(x), spec.not_after);
    else
        X509_gmtime_adj(X509_getm_notAfter(x), spec.days * 86400L);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.subject_cn.c_str()), -1, -1, 0);
    // With no issuer the certificate takes its own subject name, which already holds the CN added
    // above, so it is self-issued.
    X509_set_issuer_name(x, spec.issuer != nullptr ? X509_get_subject_name(spec.issuer) : name);
    X509_set_pubkey(x, key.get());
    if (spec.ca) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The certificate is passed as both issuer and subject, so the basic constraints extension
        // is built without any other certificate.
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // X509_sign takes a non-const key, hence the cast. The signing key is the issuer's key when
    // one is given, otherwise the certified key itself.
    EVP_PKEY* signer = const_cast<EVP_PKEY*>(spec.issuer_key != nullptr ? spec.issuer_key : key.get());
    if (X509_sign(x, signer, spec.digest != nullptr ? spec.digest : EVP_sha256()) <= 0)
        throw std::runtime_error("X509_sign");
    return cert;
}

PrivateKey rsa_key()
{
    auto k = generate_rsa_2048();
    if (!k)
        throw std::runtime_error(k.error().message());
    return *k;
}

PrivateKey ec_key()
{
    auto k = generate_ec_p384();
    if (!k)
        throw std::runtime_error(k.error().message());
    return *k;
}

std::string certificate_pem(const Certificate& cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string key_pem(const PrivateKey& key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher and null password arguments write the key without encryption.
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

Bytes sha1(ByteView data)
{
    // A SHA-1 digest is always 20 bytes, so the output is sized to that before hashing.
    Bytes out(20);
    EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha1(), nullptr);
    return out;
}

} // namespace vellum::core::crypto::test
