#pragma once

// A Signer over an in-memory OpenSSL key with a throw-away CA, for tests of XML-DSig and of
// the signed operations.

#include <filesystem>
#include <memory>
#include <string>

#include "core/signer.h"
#include "crypto/keystore_signer.h"
#include "temp_dir.h"

namespace vellum::core::ra::test {

enum class KeyType { rsa_2048, ec_p384 };

class TestSigner final : public Signer {
public:
    // A new key, its certificate (CN = common_name) issued by a new CA.
    explicit TestSigner(KeyType type, const std::string& common_name = "Test Signer");
    ~TestSigner() override;

    Result<Bytes> sign(const Bytes& data) override;
    Result<std::vector<Bytes>> certificate_chain() const override;
    bool is_ec() const override;
    std::string_view signature_method() const override;

    // The CA certificate as PEM, to give an independent verifier as trust anchor.
    [[nodiscard]] std::string ca_pem() const;
    // Times sign was called.
    [[nodiscard]] int sign_count() const noexcept { return m_sign_count; }
    // The private key as PEM (for libxmlsec1 in the benchmark).
    [[nodiscard]] std::string key_pem() const;
    [[nodiscard]] std::string certificate_pem() const;

private:
    struct Keys;
    std::unique_ptr<Keys> m_keys;
    KeyType m_type;
    int m_sign_count = 0;
};

// The production keystore signer over the same key, certificate and CA as `material`.
[[nodiscard]] crypto::KeystoreSigner keystore_signer_from(const TestSigner& material);

using TempDir = vellum::tests::TempDir;

// A new CA and a server certificate for 127.0.0.1 issued by it, written as PEM files.
struct TlsFiles {
    std::filesystem::path ca;
    std::filesystem::path certificate;
    std::filesystem::path key;
};
TlsFiles write_tls_files(const TempDir& dir, const std::string& stem);

// Runs a command through /bin/sh; gives its exit status and its merged output.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult run_command(const std::string& command);

} // namespace vellum::core::ra::test
