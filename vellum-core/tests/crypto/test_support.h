#pragma once

// Helpers of the crypto tests: certificates made on the fly, files and the openssl CLI.

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "crypto/openssl_ptr.h"
#include "temp_dir.h"

namespace vellum::core::crypto::test {

struct CommandResult {
    int exit_code = -1;
    std::string output; // stdout and stderr together
};

// Runs a shell command (sh -c) and collects its output.
CommandResult run(const std::string& command);

using TempDir = vellum::tests::TempDir;

void write_file(const std::filesystem::path& path, const Bytes& bytes);
Bytes read_file(const std::filesystem::path& path);

// Quotes a text for sh.
std::string shell_quote(const std::string& text);

struct CertSpec {
    std::string subject_cn;
    long serial = 1;
    long days = 365;
    // Issuer and its key; both empty for a self-signed certificate.
    const X509* issuer = nullptr;
    const EVP_PKEY* issuer_key = nullptr;
    bool ca = false;
    const EVP_MD* digest = nullptr; // SHA-256 when null
    // The validity bounds as Unix times; from now for `days` when zero.
    std::time_t not_before = 0;
    std::time_t not_after = 0;
};

// A certificate for `key` signed with SHA-256 by the issuer's key (or `key` itself).
Certificate make_certificate(const PrivateKey& key, const CertSpec& spec);

PrivateKey rsa_key();
PrivateKey ec_key();

// PEM of a certificate / a key (unencrypted PKCS#8), for the openssl CLI.
std::string certificate_pem(const Certificate& cert);
std::string key_pem(const PrivateKey& key);
void write_text(const std::filesystem::path& path, const std::string& text);

Bytes sha1(ByteView data);

} // namespace vellum::core::crypto::test
