#pragma once

// Test harness for the simulator: runs the ehealth-sim binary on a free loopback port with a
// temporary state directory, makes a throw-away card chain, and signs requests with the
// xmlsec1 command line (an independent signer).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/keystore_signer.h"
#include "temp_dir.h"

namespace vellum::sim::testing {

using TempDir = vellum::tests::TempDir;

class SimProcess {
public:
    // Starts the simulator with its state in state_dir and the extra flags; waits for its port.
    SimProcess(const std::filesystem::path& state_dir, const std::vector<std::string>& flags);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    [[nodiscard]] bool running() const { return m_port > 0; }
    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::filesystem::path ca_file() const { return m_dir.path() / "ca.pem"; }
    void stop();

private:
    TempDir m_dir;
    int m_pid = -1;
    int m_port = 0;
};

struct HttpResult {
    int status = 0; // 0: no answer (connection or TLS failure)
    std::string body;
};

// HTTPS to 127.0.0.1:port, trusting only ca_file (empty: the system roots).
[[nodiscard]] HttpResult https_get(int port, const std::filesystem::path& ca_file, const std::string& path);
[[nodiscard]] HttpResult https_post(int port, const std::filesystem::path& ca_file, const std::string& path,
                                    const std::string& body, const std::string& content_type,
                                    const std::string& soap_action = {});

[[nodiscard]] std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

// Runs a shell command; its exit status.
int run(const std::string& command);

// Writes the card chain of make-test-card.sh into dir.
void make_test_card(const std::filesystem::path& dir, const std::string& ssin, const std::string& kind = "rsa");

// A card chain made on first use for the whole test binary (removed when it exits).
[[nodiscard]] const std::filesystem::path& shared_test_card(const std::string& ssin);

// Signs as the shared test card of ssin does: the key and certificate named, with the card's CA
// and root behind them.
[[nodiscard]] core::crypto::KeystoreSigner card_signer(const std::string& ssin, const char* key_pem,
                                                       const char* cert_pem);

// Before each test, a simulator that trusts the shared test card of ssin.
class TrustingSimulatorTest : public ::testing::Test {
protected:
    explicit TrustingSimulatorTest(std::string ssin) : m_ssin(std::move(ssin)) {}
    void SetUp() override;
    [[nodiscard]] std::filesystem::path card(const char* file) const { return shared_test_card(m_ssin) / file; }
    // A settings or injections request, which the simulator must take.
    void control_post(const std::string& path, const nlohmann::json& body);

    std::string m_ssin;
    TempDir m_state;
    std::unique_ptr<SimProcess> m_sim;
};

// Signs the element named element_name (local name; its Id attribute is the reference) of a
// message whose request element already holds a ds:Signature template with an empty
// X509Data, using key_pem and the certificates (signing certificate first).
[[nodiscard]] std::string xmlsec1_sign(const std::string& message, const std::string& element_name,
                                       const std::filesystem::path& key_pem,
                                       const std::vector<std::filesystem::path>& certs);

// The ds:Signature template (enveloped, exclusive c14n, SHA-256) for the reference "#id".
[[nodiscard]] std::string signature_template(const std::string& id, bool ec);

} // namespace vellum::sim::testing
