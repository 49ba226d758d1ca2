// The server version check: the version file of each environment, how its text is classified,
// and the redirects it follows.

#include "ra/version.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "raw_tls_server.h"
#include "transport_fixture.h"

namespace vellum::core::ra {
namespace {

using test::RawTlsServer;
using test::ScriptedReply;
using test::Transport;

// Each case scripts the reply of the production version file and expects either a classified
// ManagerVersion or an exact error message. One client serves every case, so the loop also shows
// that a later check is not answered from an earlier one.
TEST_F(Transport, VersionCheckClassifiesTheFileOfTheEnvironment)
{
    struct Case {
        const char* name;
        Environment env;
        ScriptedReply reply;
        // When set, the check must succeed with this value; when nullopt, it must fail with
        // message.
        std::optional<ManagerVersion> version;
        std::string message;
    };
    // Transport and parse failures name the full URL, while the "requires a newer" messages carry
    // only the trimmed body text: "2025.1\n" is reported as "2025.1", and an empty body gives
    // empty parentheses.
    const std::string prod_url = server.origin() + "/web/JWS/DORI/version.txt";
    // The 404 case carries a valid version in its body yet still fails, so the status is judged
    // before the text. A document type declaration is refused even after a valid first line.
    const Case cases[] = {
        {"class 1 with a line break",
         Environment::production,
         {200, "2025.1.0\n", "text/plain"},
         ManagerVersion::ec_p384,
         ""},
        {"class 0 within blanks",
         Environment::production,
         {200, "  2023.2.0 ", "text/plain"},
         ManagerVersion::rsa_2048,
         ""},
        {"two components",
         Environment::production,
         {200, "2025.1\n", "text/plain"},
         std::nullopt,
         "eHealth requires a newer certificate manager (server version 2025.1); please update the application"},
        {"suffix",
         Environment::production,
         {200, "2025.1.0-b", "text/plain"},
         std::nullopt,
         "eHealth requires a newer certificate manager (server version 2025.1.0-b); please update the application"},
        {"empty",
         Environment::production,
         {200, "", "text/plain"},
         std::nullopt,
         "eHealth requires a newer certificate manager (server version ); please update the application"},
        {"a page with a document type in place of the file",
         Environment::production,
         {200, "<!DOCTYPE html>\n<html><body>2025.1.0</body></html>", "text/html"},
         std::nullopt,
         "cannot verify the eHealth certificate manager version: " + prod_url +
             ": document type declaration not allowed"},
        {"a document type after the version",
         Environment::production,
         {200, "2025.1.0\n<!doctype x>", "text/plain"},
         std::nullopt,
         "cannot verify the eHealth certificate manager version: " + prod_url +
             ": document type declaration not allowed"},
        {"404 with a known version",
         Environment::production,
         {404, "2025.1.0", "text/plain"},
         std::nullopt,
         "cannot verify the eHealth certificate manager version: " + prod_url + ": HTTP 404 Not Found"},
    };
    RaClient c = client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Scripting the same path again replaces the earlier reply, which is what lets each case
        // see its own body.
        server.reply("/web/JWS/DORI/version.txt", k.reply);
        auto r = check_server_version(c, k.env);
        if (k.version) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, *k.version);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), k.message);
        }
    }
    // Only the last request is inspected: the check uses GET and sends the library's own
    // User-Agent.
    EXPECT_EQ(server.requests().back().method, "GET");
    EXPECT_EQ(server.requests().back().header("User-Agent"), "vellum-core/0.1.0");

    // Acceptance reads its own file; production's answer does not decide it.
    server.reply("/web/JWS/DORI/version.txt", {200, "2025.1.0", "text/plain"});
    // Acceptance reads the file under /webacc. The two files give different versions, so a swapped
    // mapping would return the other enum value.
    server.reply("/webacc/JWS/DORI/version.txt", {200, "2023.2.0", "text/plain"});
    EXPECT_EQ(check_server_version(c, Environment::acceptance), ManagerVersion::rsa_2048);
    EXPECT_EQ(check_server_version(c, Environment::production), ManagerVersion::ec_p384);
}

TEST_F(Transport, VersionCheckFollowsRedirectsAndReportsUnreachableHosts)
{
    // A relative Location is resolved against the server's origin before it is followed.
    server.reply("/web/JWS/DORI/version.txt", {302, "", "text/plain", {{"Location", "/moved.txt"}}});
    server.reply("/moved.txt", {200, "2025.1.0", "text/plain"});
    RaClient c = client();
    EXPECT_EQ(check_server_version(c, Environment::production), ManagerVersion::ec_p384);

    // The redirect to itself never ends. The error is of kind version_unreachable, names the first
    // URL rather than the loop, and mentions the redirect.
    server.reply("/loop", {302, "", "text/plain", {{"Location", "/loop"}}});
    server.reply("/web/JWS/DORI/version.txt", {302, "", "text/plain", {{"Location", "/loop"}}});
    auto looped = check_server_version(c, Environment::production);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().kind(), CoreErrorKind::version_unreachable);
    EXPECT_TRUE(looped.error().text().starts_with(server.origin() + "/web/JWS/DORI/version.txt: error sending request"))
        << looped.error().text();
    EXPECT_NE(looped.error().text().find("redirect"), std::string::npos) << looped.error().text();

    RaSettings s = settings();
    s.web_production = "https://127.0.0.1:1";
    auto dead = build_http_client(Environment::production, s);
    auto r = check_server_version(*dead, Environment::production);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::version_unreachable);
    EXPECT_TRUE(r.error().text().starts_with("https://127.0.0.1:1/JWS/DORI/version.txt: ")) << r.error().text();
}

// A redirect to a second HTTPS origin is followed, while a redirect to plain HTTP is refused
// without any connection being made.
TEST_F(Transport, VersionCheckFollowsRedirectsToHttpsOnly)
{
    // It is built from the fixture's tls material, so the client accepts its certificate.
    RawTlsServer elsewhere(tls);
    // A raw response whose Content-Length of 8 matches the eight bytes of "2025.1.0".
    elsewhere.reply({"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\n2025.1.0"});
    RaClient c = client();
    server.reply("/web/JWS/DORI/version.txt", {302, "", "text/plain", {{"Location", elsewhere.origin() + "/v.txt"}}});
    EXPECT_EQ(check_server_version(c, Environment::production), ManagerVersion::ec_p384);
    EXPECT_EQ(elsewhere.connections(), 1);

    const std::string plain = "http" + elsewhere.origin().substr(5) + "/v.txt";
    server.reply("/web/JWS/DORI/version.txt", {302, "", "text/plain", {{"Location", plain}}});
    auto refused = check_server_version(c, Environment::production);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreErrorKind::version_unreachable);
    // The count is still 1, so the refusal happened before anything connected.
    EXPECT_EQ(elsewhere.connections(), 1);
}

TEST(ClassifyServerVersion, ComparesTheTrimmedTextExactly)
{
    struct Case {
        std::string text;
        ManagerVersion version;
    };
    // Only "2023.2.0" and "2025.1.0" classify, once the bytes around them are trimmed. Any other
    // text, including newer versions, a "v" prefix or an empty string, gives update_required.
    const Case cases[] = {
        {"2023.2.0", ManagerVersion::rsa_2048},
        {"\xE3\x80\x80"
         "2025.1.0\r\n",
         ManagerVersion::ec_p384},
        {"2025.1.1", ManagerVersion::update_required},
        {"2026.1.0", ManagerVersion::update_required},
        {"v2025.1.0", ManagerVersion::update_required},
        {"", ManagerVersion::update_required},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(classify_server_version(c.text), c.version);
    }
}

} // namespace
} // namespace vellum::core::ra
