// The product's registration-authority client against the simulator over real HTTPS on
// loopback: all eleven operations, the version check, errors as the client reports them, and
// a server certificate the client does not trust.
//
// The card's keys come from a throw-away eID-like chain behind KeystoreSigner: the simulator
// sees a signature that chains to a trusted card CA, with the card keys' usages.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "crypto/csr.h"
#include "crypto/dn.h"
#include "crypto/keys.h"
#include "crypto/keystore_signer.h"
#include "crypto/openssl_ptr.h"
#include "ra/certra.h"
#include "ra/contract.h"
#include "ra/etkra.h"
#include "ra/version.h"
#include "sim_harness.h"

namespace vellum::sim::testing {
namespace {

namespace ra = core::ra;
namespace crypto = core::crypto;
using core::CoreErrorKind;
using core::Environment;

// kSsin serves both as the card holder the simulator fixture is built for and as the SSIN in
// requests. The two namespaces select where extract_contract looks: the generateContract reply
// under core, and the revocation reply under protocol v2.
constexpr const char* kSsin = "85073003328";
constexpr const char* kCoreNs = "urn:be:fgov:ehealth:certra:core:v2";
constexpr const char* kProtocolNs = "urn:be:fgov:ehealth:certra:protocol:v2";

ra::Person holder()
{
    return {kSsin, {"Alice"}, "Tester"};
}

// The phone carries spaces, parentheses, slash and dots, so the normalisation runs on the wire.
ra::ContactData contact()
{
    return {"alice@example.org", std::nullopt, "+32 (0)2/123.45.67", std::nullopt};
}

// A missing child yields "" so that a comparison fails instead of dereferencing an empty optional.
std::string text_of(const ra::CheckedReply& reply, std::string_view name)
{
    return ra::child_text(reply.response, name).value_or("");
}

class RaOperationsTest : public TrustingSimulatorTest {
protected:
    RaOperationsTest() : TrustingSimulatorTest(kSsin) {}

    // All four URLs point at the one simulator, so either environment reaches it. ca_file selects
    // the trust anchor the HTTPS client uses.
    [[nodiscard]] ra::RaSettings settings(std::optional<std::string> ca_file) const
    {
        ra::RaSettings s;
        s.services_production = s.services_acceptance = s.web_production = s.web_acceptance = m_sim->url();
        s.ca_file = std::move(ca_file);
        return s;
    }

    ra::RaClient client()
    {
        // This client trusts the simulator's own CA file, which the untrusted-server test
        // replaces.
        auto c = ra::build_http_client(Environment::production, settings(m_sim->ca_file().string()));
        EXPECT_TRUE(c) << (c ? "" : c.error().message());
        return std::move(*c);
    }
};

// gtest evaluates the streamed message only on failure, so error() is read only when the result
// holds an error.
#define ASSERT_OK(result) ASSERT_TRUE(result) << (result).error().message()

// The order is required by the data flow: the contract feeds the CSR and submission, the returned
// identifier feeds the certificate fetch, the issued certificate signs the later calls, the ETK
// goes start, complete, activate, and the revocation contract precedes revoke. toBeActivated is
// set first, and the test then expects ToBeActivated in the completion reply.
TEST_F(RaOperationsTest, EveryOperationRunsOverHttps)
{
    control_post("/sim/settings", {{"toBeActivated", true}});
    ra::RaClient c = client();
    // Two card signers are used: auth for getActorQualities and the citizen listing, and nonrep
    // for generateCertificate and revoke.
    auto auth = card_signer(kSsin, "auth-key.pem", "auth.pem");
    auto nonrep = card_signer(kSsin, "nonrep-key.pem", "nonrep.pem");

    auto version = ra::check_server_version(c, Environment::production);
    ASSERT_OK(version);
    EXPECT_EQ(*version, ra::ManagerVersion::ec_p384);

    // getActorQualities, generateContract, generateCertificate: the request flow's exchanges.
    auto qualities = ra::get_actor_qualities(c, kSsin, auth);
    ASSERT_OK(qualities);
    EXPECT_EQ(text_of(*qualities, "NaturalPersonAuthorization"), "true");

    auto contract_reply = ra::generate_contract(c, contact(), holder());
    ASSERT_OK(contract_reply);
    // The contract's DN becomes the CSR subject, paired with a freshly generated P-384 key.
    auto contract = ra::extract_contract(contract_reply->response, contract_reply->document, "core", kCoreNs);
    ASSERT_OK(contract);
    auto subject = crypto::csr_subject_from_dn(contract->dn);
    ASSERT_OK(subject);
    auto key = crypto::generate_ec_p384();
    ASSERT_OK(key);
    auto csr = crypto::build_csr(*subject, *key);
    ASSERT_OK(csr);
    auto submitted = ra::generate_certificate(c, contact(), *csr, contract->contract, {"usage-1", "usage-2"}, nonrep);
    ASSERT_OK(submitted);
    auto pki = ra::require_public_key_identifier(submitted->response);
    ASSERT_OK(pki);
    EXPECT_EQ(text_of(*submitted, "AutomaticallyValidated"), "true");

    auto delivered = ra::get_certificate(c, *pki);
    ASSERT_OK(delivered);
    // The reply carries two certificates; parsed[0] is the issued one, shown by its identifier
    // matching the one returned at submission. parsed[1] goes into the signer's certificate list.
    const auto certs = ra::children_named(delivered->response, "X509Certificate");
    ASSERT_EQ(certs.size(), 2u);
    std::vector<crypto::Certificate> parsed;
    for (const auto& e : certs) {
        auto der = ra::decode_etk(e.text()); // the same strict Base64 reading
        ASSERT_OK(der);
        auto cert = crypto::certificate_from_der(*der);
        ASSERT_OK(cert);
        parsed.push_back(*cert);
    }
    auto own_pki = crypto::compute_public_key_identifier(parsed[0]);
    ASSERT_OK(own_pki);
    // The service reports the public-key identifier as upper-case hex.
    EXPECT_EQ(crypto::hex_upper(*own_pki), *pki);

    // The issued certificate signs the status request and the ETK registration.
    crypto::KeystoreSigner issued({parsed[1]}, *key, parsed[0]);
    auto info = ra::certificate_info_for_authentication_certificate(c, issued);
    ASSERT_OK(info);
    EXPECT_EQ(info->public_key_identifier, *pki);
    EXPECT_EQ(info->authentication_certificate_status, "VALID_ACTIVE");
    EXPECT_EQ(info->etk_status, "NOT_REQUESTED");
    EXPECT_TRUE(info->automatically_validated);
    EXPECT_EQ(info->base_service_usages, (std::vector<std::string>{"usage-1", "usage-2"}));
    EXPECT_EQ(info->dn, contract->dn);

    auto etk_key = crypto::generate_rsa_2048();
    ASSERT_OK(etk_key);
    auto etk_public = crypto::public_key_der(*etk_key);
    ASSERT_OK(etk_public);
    auto started = ra::start_etk_registration(c, *etk_public, issued);
    ASSERT_OK(started);
    auto challenge_text = ra::require_challenge(started->response);
    ASSERT_OK(challenge_text);
    auto challenge = ra::decode_challenge(*challenge_text);
    ASSERT_OK(challenge);
    // As read here, the challenge is an RSA PKCS#1 v1.5 ciphertext followed by a 32-byte SHA-256
    // of the plaintext. Requiring more than 32 bytes keeps some ciphertext before the digest.
    ASSERT_GT(challenge->size(), 32u);
    core::crypto::EvpPkeyCtxPtr dctx(EVP_PKEY_CTX_new(etk_key->get(), nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(dctx.get()), 1);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(dctx.get(), RSA_PKCS1_PADDING), 0);
    // 256 bytes is the RSA-2048 modulus length, the largest plaintext the decryption can return.
    // The decrypted serial must be 16 bytes, and its hash must match the challenge tail.
    std::vector<std::uint8_t> serial(256);
    std::size_t len = serial.size();
    ASSERT_EQ(EVP_PKEY_decrypt(dctx.get(), serial.data(), &len, challenge->data(), challenge->size() - 32), 1);
    serial.resize(len);
    ASSERT_EQ(serial.size(), 16u);
    std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
    SHA256(serial.data(), serial.size(), digest.data());
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), challenge->end() - 32));

    // The ETK certificate answers the challenge: version value 2 means X.509 v3, and the serial is
    // the 16 decrypted bytes. Subject, issuer and validity are copied from the issued certificate,
    // and the public key is the RSA key. It is signed with the P-384 key using SHA-384.
    core::crypto::X509Ptr etk(X509_new());
    X509_set_version(etk.get(), 2);
    core::crypto::BignumPtr bn(BN_bin2bn(serial.data(), 16, nullptr));
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(etk.get()));
    X509_set_subject_name(etk.get(), X509_get_subject_name(parsed[0].get()));
    X509_set_issuer_name(etk.get(), X509_get_subject_name(parsed[0].get()));
    X509_set1_notBefore(etk.get(), X509_get0_notBefore(parsed[0].get()));
    X509_set1_notAfter(etk.get(), X509_get0_notAfter(parsed[0].get()));
    X509_set_pubkey(etk.get(), etk_key->get());
    ASSERT_GT(X509_sign(etk.get(), key->get(), EVP_sha384()), 0);
    auto etk_der = crypto::certificate_der(crypto::Certificate::share(etk.get()));
    ASSERT_OK(etk_der);

    auto completed = ra::complete_etk_registration(c, *etk_der, issued);
    ASSERT_OK(completed);
    auto etk_text = ra::require_etk(completed->response);
    ASSERT_OK(etk_text);
    auto token = ra::decode_etk(*etk_text);
    ASSERT_OK(token);
    EXPECT_FALSE(token->empty());
    EXPECT_EQ(text_of(*completed, "ToBeActivated"), "true");

    auto activated = ra::activate_etk(c, issued);
    ASSERT_OK(activated);

    // After activation, the citizen listing shows exactly one certificate, and its ETK status is
    // VALID_ACTIVE.
    auto listed = ra::get_certificate_info_for_citizen(c, auth);
    ASSERT_OK(listed);
    const auto infos = ra::certificate_info_elements(listed->response);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(ra::parse_certificate_info(infos[0]).etk_status, "VALID_ACTIVE");

    // Revocation: contract (unsigned), then revoke carrying it, signed with the card.
    auto revocation = ra::generate_revocation_contract(c, *pki, holder(), ra::RevocationReason::superseded);
    ASSERT_OK(revocation);
    auto rcontract = ra::extract_contract(revocation->response, revocation->document, "v2", kProtocolNs);
    ASSERT_OK(rcontract);
    auto revoked = ra::revoke(c, *pki, rcontract->contract, nonrep);
    ASSERT_OK(revoked);

    // Once revoked, the certificate's status is REVOKED and it is no longer revocable.
    auto after = ra::certificate_info_for_authentication_certificate(c, issued);
    ASSERT_OK(after);
    EXPECT_EQ(after->authentication_certificate_status, "REVOKED");
    EXPECT_FALSE(after->revocable);

    // Every request carried the signature the operation needs.
    const auto log = nlohmann::json::parse(https_get(m_sim->port(), m_sim->ca_file(), "/sim/requests").body);
    int signed_count = 0;
    for (const auto& r : log) {
        if (r.value("signed", false)) {
            EXPECT_EQ(r["signatureValid"], true) << r["operation"];
            ++signed_count;
        }
    }
    // Eight signed operations, getCertificateInfoForAuthenticationCertificate twice.
    EXPECT_EQ(signed_count, 9);
}

// Each case injects a failure for getCertificate before calling it. A status with details becomes
// status and keeps the detail codes. A SOAP fault becomes protocol whether it comes with HTTP 500
// or 200. An HTML 404 becomes transport, and a malformed body or a missing Status becomes
// protocol.
TEST_F(RaOperationsTest, ServiceAnswersBecomeTheClientsErrors)
{
    struct Case {
        const char* name;
        nlohmann::json injection;
        CoreErrorKind kind;
        std::vector<std::string> detail_codes;
    };
    const Case cases[] = {
        {"status with detail codes",
         {{"kind", "status"}, {"details", {{{"code", "CERT_NOT_YET_DELIVERED"}, {"message", "later"}}}}},
         CoreErrorKind::status,
         {"CERT_NOT_YET_DELIVERED"}},
        {"SOAP fault behind HTTP 500", {{"kind", "fault"}}, CoreErrorKind::protocol, {}},
        {"SOAP fault behind HTTP 200", {{"kind", "fault"}, {"httpStatus", 200}}, CoreErrorKind::protocol, {}},
        {"HTTP 404 with HTML",
         {{"kind", "http"}, {"httpStatus", 404}, {"body", "<html/>"}},
         CoreErrorKind::transport,
         {}},
        {"not XML", {{"kind", "malformed"}}, CoreErrorKind::protocol, {}},
        {"no Status", {{"kind", "omit"}, {"elements", {"Status"}}}, CoreErrorKind::protocol, {}},
    };
    ra::RaClient c = client();
    for (const auto& c_ : cases) {
        SCOPED_TRACE(c_.name);
        nlohmann::json injection = c_.injection;
        injection["operation"] = "getCertificate";
        control_post("/sim/injections", injection);
        // "00" is just some identifier; each call is expected to fail because of the injection.
        auto reply = ra::get_certificate(c, "00");
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind(), c_.kind) << reply.error().message();
        EXPECT_EQ(reply.error().detail_codes(), c_.detail_codes);
    }

    // Once the simulator reports this version text, the version check fails with update_required
    // instead of returning a version.
    control_post("/sim/settings", {{"versionText", "2025.2.0"}});
    auto version = ra::check_server_version(c, Environment::acceptance);
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().kind(), CoreErrorKind::update_required);
}

// The TLS handshake fails, so the same failure surfaces as transport for an operation but as
// version_unreachable for the version check.
TEST_F(RaOperationsTest, AnUntrustedServerCertificateIsRefusedWithTransport)
{
    // Trusting some other CA (the card's root) instead of the simulator's.
    auto c = ra::build_http_client(Environment::production, settings(card("root.pem").string()));
    ASSERT_OK(c);
    auto reply = ra::get_certificate(*c, "00");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), CoreErrorKind::transport) << reply.error().message();

    auto version = ra::check_server_version(*c, Environment::production);
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().kind(), CoreErrorKind::version_unreachable);

    // Nothing reached the services.
    const auto log = nlohmann::json::parse(https_get(m_sim->port(), m_sim->ca_file(), "/sim/requests").body);
    // An empty log confirms that no request got through to the operations.
    EXPECT_TRUE(log.empty());
}

} // namespace
} // namespace vellum::sim::testing
