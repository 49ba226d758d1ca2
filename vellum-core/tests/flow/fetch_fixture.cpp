/*
 * Points every service and web address the product reads from the environment, and its CA file, at
 * the simulator, so the product's own fetch code reaches it over HTTPS. submit first sets the
 * simulator's delivery settings. It then makes a contract, a CSR for a new key and a signed
 * certificate request, and stores the key identifier in m_pki. get_certificate_calls looks that
 * identifier up in the simulator's state, and recorder and expect_polled depend on it, so submit
 * must run before either. The callbacks from recorder and progress capture this and append to
 * m_pauses and m_steps.
 */
#include "fetch_fixture.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/csr.h"
#include "crypto/dn.h"
#include "crypto/keys.h"
#include "crypto/keystore_signer.h"
#include "ra/certra.h"
#include "ra/contract.h"

namespace vellum::sim::testing {
namespace {

namespace flow = core::flow;
namespace ra = core::ra;
namespace crypto = core::crypto;
using core::Environment;
using std::chrono::milliseconds;

// The same number is the simulator's user, the identity in the contract and request, and the
// digits of the request's common name.
constexpr const char* kSsin = "85073003328";
constexpr const char* kCoreNs = "urn:be:fgov:ehealth:certra:core:v2";

} // namespace

SimulatedFetchTest::SimulatedFetchTest() : TrustingSimulatorTest(kSsin) {}

void SimulatedFetchTest::SetUp()
{
    TrustingSimulatorTest::SetUp();
    // Returns when the base setup has already failed fatally, leaving the environment untouched.
    if (HasFatalFailure())
        return;
    // Both environments and both kinds of address get the same simulator URL; the last argument of
    // setenv replaces any value already set.
    for (const char* name :
         {"VELLUM_SERVICES_PRODUCTION", "VELLUM_SERVICES_ACCEPTANCE", "VELLUM_WEB_PRODUCTION", "VELLUM_WEB_ACCEPTANCE"})
        setenv(name, m_sim->url().c_str(), 1);
    setenv("VELLUM_CA_FILE", m_sim->ca_file().c_str(), 1);
}

std::size_t SimulatedFetchTest::get_certificate_calls()
{
    const auto r = https_get(m_sim->port(), m_sim->ca_file(), "/sim/state");
    EXPECT_EQ(r.status, 200) << r.body;
    const auto state = nlohmann::json::parse(r.body);
    // Returns the count of the first entry whose identifier equals m_pki; before any submit m_pki
    // is empty, matches nothing, and the test gets a failure and 0.
    for (const auto& c : state.at("certificates"))
        if (c.at("public_key_identifier") == m_pki)
            return c.at("get_certificate_calls").get<std::size_t>();
    ADD_FAILURE() << "no request " << m_pki << " in the simulator";
    return 0;
}


flow::CertificateRequest SimulatedFetchTest::submit(int deliver_after, bool manual)
{
    // The settings go first so they apply to the request made below; with deliverAfter 4 the
    // certificate comes at the fifth getCertificate call.
    control_post("/sim/settings", {{"deliverAfter", deliver_after}, {"manualValidation", manual}});
    flow::CertificateRequest submitted;
    auto client = ra::build_http_client(Environment::production);
    EXPECT_TRUE(client) << client.error().message();
    const ra::ContactData contact{"alice@example.org", std::nullopt, "+32 (0)2/123.45.67", std::nullopt};
    auto contract_reply = ra::generate_contract(*client, contact, {kSsin, {"Alice"}, "Tester"});
    EXPECT_TRUE(contract_reply) << contract_reply.error().message();
    auto contract = ra::extract_contract(contract_reply->response, contract_reply->document, "core", kCoreNs);
    auto subject = crypto::csr_subject_from_dn(contract->dn);
    auto key = crypto::generate_ec_p384();
    auto csr = crypto::build_csr(*subject, *key);
    auto signer = card_signer(kSsin, "nonrep-key.pem", "nonrep.pem");
    auto reply = ra::generate_certificate(*client, contact, *csr, contract->contract, {"usage-1"}, signer);
    EXPECT_TRUE(reply) << reply.error().message();
    submitted.identity = {kSsin, "Tester", "Alice", std::nullopt, std::nullopt};
    submitted.common_name = fmt::format("SSIN={}", kSsin);
    // Upper-case hex of the new key's identifier, stored in the request and in m_pki, and checked
    // against the identifier the simulator's reply carries.
    submitted.public_key_identifier = m_pki = crypto::hex_upper(*crypto::compute_public_key_identifier(*key));
    EXPECT_EQ(*ra::require_public_key_identifier(reply->response), m_pki);
    submitted.automatically_validated = !manual;
    submitted.warnings = ra::warnings_from_status_detail(reply->response);
    submitted.key = *key;
    submitted.environment = Environment::production;
    submitted.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return submitted;
}


flow::Pause SimulatedFetchTest::recorder()
{
    // The fetch calls this in place of sleeping; it asks the simulator for its count at that
    // moment, which becomes calls_before.
    return [this](milliseconds length) { m_pauses.push_back({length, get_certificate_calls()}); };
}

flow::ProgressReporter SimulatedFetchTest::progress()
{
    return [this](flow::ProgressStep step) { m_steps.emplace_back(flow::progress_step_name(step)); };
}


// For N attempts there are N-1 pauses, the i-th (from 0) taken after i+1 calls; with 5 attempts
// the counts are 1, 2, 3, 4.
void SimulatedFetchTest::expect_polled(unsigned attempts, milliseconds interval)
{
    EXPECT_EQ(get_certificate_calls(), attempts);
    // The size check is fatal, so the loop below never indexes past the recorded pauses.
    ASSERT_EQ(m_pauses.size(), attempts - 1);
    for (std::size_t i = 0; i < m_pauses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m_pauses[i].length, interval);
        EXPECT_EQ(m_pauses[i].calls_before, i + 1);
    }
}

} // namespace vellum::sim::testing
