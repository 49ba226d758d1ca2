// The CertRa and EtkRa operations over the transport: where each posts and with which SOAP
// action, that none follows a redirect, that a failed signature sends nothing, and that an
// operation acting on eHealth's state leaves once.

#include "ra/certra.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ra/etkra.h"
#include "raw_tls_server.h"
#include "transport_fixture.h"

namespace vellum::core::ra {
namespace {

using test::envelope;
using test::RawTlsServer;
using test::ScriptedReply;
using test::success_status;
using test::Transport;

// Each of the eleven operations, signed or not, state-changing or a query: a redirect that would
// keep the method and body (307, 308) and one without a Location both end the call.
TEST_F(Transport, NoOperationFollowsARedirect)
{
    // A second TLS server; a followed 307 or 308 would connect here, which the last check counts.
    RawTlsServer elsewhere(tls);
    // The signature succeeds, so the signed operations do send their request and meet the
    // redirect.
    test::TestSigner signer(test::KeyType::rsa_2048);
    const Person holder{"85073003328", {"A"}, "B"};
    // path is where the operation must post; call brings every operation to one
    // Result<CheckedReply> signature.
    struct Case {
        const char* name;
        const char* path;
        std::function<Result<CheckedReply>(RaClient&)> call;
    };
    const Case cases[] = {
        {"getActorQualities", "/CertRa/v2", [&](RaClient& c) { return get_actor_qualities(c, "1", signer); }},
        {"generateContract", "/CertRa/v2", [&](RaClient& c) { return generate_contract(c, {}, holder); }},
        {"generateCertificate", "/CertRa/v2",
         [&](RaClient& c) { return generate_certificate(c, {}, {1}, "<C/>", {}, signer); }},
        {"getCertificate", "/CertRa/v2", [](RaClient& c) { return get_certificate(c, "AB"); }},
        {"generateRevocationContract", "/CertRa/v2",
         [&](RaClient& c) { return generate_revocation_contract(c, "AB", holder, RevocationReason::superseded); }},
        {"revoke", "/CertRa/v2", [&](RaClient& c) { return revoke(c, "AB", "<C/>", signer); }},
        {"getCertificateInfoForCitizen", "/CertRa/v2",
         [&](RaClient& c) { return get_certificate_info_for_citizen(c, signer); }},
        {"getCertificateInfoForAuthenticationCertificate", "/CertRa/v2",
         [&](RaClient& c) -> Result<CheckedReply> {
             // VELLUM_TRY returns the error early; only that path is expected here, and a
             // successful read is turned into an error because this operation yields no
             // CheckedReply.
             VELLUM_TRY(certificate_info_for_authentication_certificate(c, signer));
             return std::unexpected(CoreError::protocol("read"));
         }},
        {"startETKRegistration", "/EtkRa/v2", [&](RaClient& c) { return start_etk_registration(c, {1}, signer); }},
        {"completeETKregistration", "/EtkRa/v2",
         [&](RaClient& c) { return complete_etk_registration(c, {1}, signer); }},
        {"activateETK", "/EtkRa/v2", [&](RaClient& c) { return activate_etk(c, signer); }},
    };
    // One client serves all eleven operations times three answers, so every call after the first
    // runs on a reused client.
    RaClient c = client();
    for (const auto& k : cases) {
        // 307 and 308 point Location at the other server on the same path; 302 comes with no
        // Location at all.
        for (const auto& [status, location, phrase] :
             {std::tuple{307, elsewhere.origin() + k.path, "307 Temporary Redirect"},
              std::tuple{308, elsewhere.origin() + k.path, "308 Permanent Redirect"},
              std::tuple{302, std::string(), "302 Found"}}) {
            SCOPED_TRACE(std::string(k.name) + " answered " + phrase);
            std::vector<std::pair<std::string, std::string>> headers;
            // An empty location means the reply carries no Location header.
            if (!location.empty())
                headers.emplace_back("Location", location);
            // The scripted answer for this path is set before each call, so every call meets the
            // redirect under test.
            server.reply(k.path, {status, "", "text/html", headers});
            // Counting from here isolates this call's requests on the shared server.
            const std::size_t before = server.requests().size();
            auto reply = k.call(c);
            ASSERT_FALSE(reply);
            // The error names the origin and path that was called and the status line's code and
            // phrase.
            EXPECT_EQ(reply.error().message(), fmt::format("transport error: SOAP call to {}{} returned HTTP {}",
                                                           server.origin(), k.path, phrase));
            // Exactly one request arrives: the redirect is neither followed nor retried against
            // the same server.
            EXPECT_EQ(server.requests().size(), before + 1);
        }
    }
    EXPECT_EQ(elsewhere.connections(), 0);
}

// Fails every signature as a cancelled PIN does.
class CancelledSigner final : public Signer {
public:
    // Every signature fails with pin_cancelled.
    Result<Bytes> sign(const Bytes&) override { return std::unexpected(CoreError::pin_cancelled()); }
    // An empty chain; signing fails before any chain would be used.
    Result<std::vector<Bytes>> certificate_chain() const override { return std::vector<Bytes>{}; }
    bool is_ec() const override { return false; }
    std::string_view signature_method() const override { return signature_method_rsa_sha256; }
};

TEST_F(Transport, ASignedOperationWhoseSignatureFailsSendsNothing)
{
    // Successful answers are scripted, so a request that did go out would succeed and be recorded.
    server.reply("/CertRa/v2", {200, envelope("<R>" + success_status + "</R>")});
    server.reply("/EtkRa/v2", {200, envelope("<R>" + success_status + "</R>")});
    RaClient c = client();
    CancelledSigner signer;
    // The signing error is returned unchanged, not wrapped in a transport or protocol error.
    EXPECT_EQ(get_actor_qualities(c, "1", signer).error(), CoreError::pin_cancelled());
    EXPECT_EQ(generate_certificate(c, {}, {1}, "<C/>", {}, signer).error(), CoreError::pin_cancelled());
    EXPECT_EQ(revoke(c, "AB", "<C/>", signer).error(), CoreError::pin_cancelled());
    EXPECT_EQ(get_certificate_info_for_citizen(c, signer).error(), CoreError::pin_cancelled());
    EXPECT_EQ(activate_etk(c, signer).error(), CoreError::pin_cancelled());
    // None of the five signed operations reached either service.
    EXPECT_TRUE(server.requests().empty());
}

// libcurl sends a request again when the reused connection it went out on closes before any
// answer, as that of a server that acted on it and then lost the connection does: the
// operations that act on eHealth's state leave once all the same.
TEST_F(Transport, AStateChangingOperationLeavesOnceWhenItsConnectionClosesUnanswered)
{
    test::TestSigner signer(test::KeyType::rsa_2048);
    struct Case {
        const char* name;
        const char* path;
        std::function<bool(RaClient&)> call;
        // The number of requests expected on the case's path.
        std::size_t sent;
    };
    const Case cases[] = {
        {"generateCertificate", "/CertRa/v2",
         [](RaClient& c) { return post_generate_certificate(c, "<m/>").has_value(); }, 1},
        {"revoke", "/CertRa/v2", [&](RaClient& c) { return revoke(c, "AB", "<C/>", signer).has_value(); }, 1},
        {"completeETKregistration", "/EtkRa/v2",
         [&](RaClient& c) { return complete_etk_registration(c, {1}, signer).has_value(); }, 1},
        {"activateETK", "/EtkRa/v2", [&](RaClient& c) { return activate_etk(c, signer).has_value(); }, 1},
        // What the others would do: a query goes out again.
        {"getCertificate", "/CertRa/v2", [](RaClient& c) { return get_certificate(c, "AB").has_value(); }, 2},
    };
    // A plain endpoint used to leave an open connection in the client's pool.
    server.reply("/warm", {200, "ok", "text/plain"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client per case, so the pooled connection the call finds is the one warmed just
        // below.
        RaClient client = this->client();
        // The connection the operation will find in the pool.
        ASSERT_TRUE(detail::http_get(client, server.origin() + "/warm"));
        ScriptedReply hang_up;
        // The server closes the connection without answering the request.
        hang_up.hang_up = true;
        server.reply(c.path, hang_up);
        const std::size_t before = server.requests().size();
        // Each call fails, since no answer ever arrives.
        EXPECT_FALSE(c.call(client));
        const auto requests = server.requests();
        // Counts only this case's requests on its own path, leaving out the warm-up request and
        // earlier cases.
        const auto sent = std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                                        [&](const test::RecordedRequest& r) { return r.path == c.path; });
        EXPECT_EQ(static_cast<std::size_t>(sent), c.sent);
    }
}

TEST_F(Transport, OperationsPostToTheirServiceWithTheirSoapAction)
{
    server.reply("/CertRa/v2", {200, envelope("<R>" + success_status + "</R>")});
    // The ETK reply carries an ETK element for require_etk to find.
    server.reply("/EtkRa/v2", {200, envelope("<R>" + success_status + "<ETK>AAEC</ETK></R>")});
    RaClient c = client();
    test::TestSigner signer(test::KeyType::rsa_2048);
    ASSERT_TRUE(get_certificate(c, "AB"));
    auto completed = complete_etk_registration(c, {1, 2}, signer);
    ASSERT_TRUE(completed) << completed.error().message();
    // The ETK text from the reply is read through require_etk and decode_etk and compared with the
    // bytes listed.
    EXPECT_EQ(decode_etk(*require_etk(completed->response)), (std::vector<std::uint8_t>{0, 1, 2}));
    auto requests = server.requests();
    // Exactly two requests: getCertificate to CertRa, then completeETKregistration to EtkRa.
    ASSERT_EQ(requests.size(), 2u);
    // The SOAPAction value is sent inside double quotes.
    EXPECT_EQ(requests[0].header("SOAPAction"), "\"urn:be:fgov:ehealth:certra:protocol:v2:getCertificate\"");
    EXPECT_FALSE(requests[0].body.starts_with("<?xml")); // unsigned: sent as built
    EXPECT_EQ(requests[1].path, "/EtkRa/v2");
    EXPECT_EQ(requests[1].header("SOAPAction"), "\"urn:be:fgov:ehealth:etkra:protocol:v2:completeETKregistration\"");
    // The signed request goes out with an XML declaration and a ds:Signature element.
    EXPECT_TRUE(requests[1].body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
    EXPECT_NE(requests[1].body.find("<ds:Signature"), std::string::npos);
}

TEST_F(Transport, CertificateInfoForAuthenticationCertificateReadsTheFirstInfo)
{
    RaClient c = client();
    // An EC P-384 key, so this operation is also run with an EC signer.
    test::TestSigner signer(test::KeyType::ec_p384);
    server.reply("/CertRa/v2",
                 {200,
                  envelope("<R>" + success_status +
                           "<CertificateInfo><PublicKeyIdentifier>K1</PublicKeyIdentifier>"
                           "<Revocable>true</Revocable></CertificateInfo>"
                           "<CertificateInfo><PublicKeyIdentifier>K2</PublicKeyIdentifier></CertificateInfo></R>")});
    // Of two CertificateInfo elements only the first is read: K1, revocable.
    auto info = certificate_info_for_authentication_certificate(c, signer);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->public_key_identifier, "K1");
    EXPECT_TRUE(info->revocable);
    EXPECT_EQ(server.requests().back().header("SOAPAction"),
              "\"urn:be:fgov:ehealth:certra:protocol:v2:getCertificateInfoForAuthenticationCertificate\"");

    // A successful status with no CertificateInfo gives a protocol error.
    server.reply("/CertRa/v2", {200, envelope("<R>" + success_status + "</R>")});
    EXPECT_EQ(certificate_info_for_authentication_certificate(c, signer).error().message(),
              "protocol error: response has no CertificateInfo element");
    server.reply(
        "/CertRa/v2",
        {200, envelope(R"(<R><c:Status xmlns:c="urn:be:fgov:ehealth:commons:core:v2"><c:StatusCode Value="urn:fail"/>)"
                       R"(<c:StatusMessage>no</c:StatusMessage></c:Status></R>)")});
    auto failed = certificate_info_for_authentication_certificate(c, signer);
    ASSERT_FALSE(failed);
    // A failed status becomes a status error carrying the code and the message.
    EXPECT_EQ(failed.error(), CoreError::status("urn:fail", {}, "no"));
}

} // namespace
} // namespace vellum::core::ra
