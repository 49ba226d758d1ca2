// The HTTPS transport: SOAP calls and their failures, the headers and identity it sends, the
// server certificate, the bounds on a reply (its size, a silent or trickling server, a reply cut
// short or followed by more, a document type) and the redirects a SOAP call never follows.

#include "ra/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ra/certra.h"
#include "ra/version.h"
#include "raw_tls_server.h"
#include "reply_shapes.h"
#include "scoped_env.h"
#include "transport_fixture.h"

namespace vellum::core::ra {
namespace {

using test::envelope;
using test::RawReply;
using test::RawTlsServer;
using test::ScriptedReply;
using test::success_status;
using test::Transport;

// Reads the file whole in binary; a file that cannot be opened gives an empty string instead of an
// error.
std::string read_data(const char* name)
{
    std::ifstream in(std::string(VELLUM_RA_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A reply as eHealth writes it, its certificate details in the last part of the text.
const std::string info_reply = read_data("certificate_info_reply.xml");

// Gives the status line, the XML Content-Type, the extra header lines (each ending in CRLF) and
// the blank line that ends the head; the caller appends the body.
std::string http_head(std::string_view status_line, std::string_view headers)
{
    return fmt::format("{}\r\nContent-Type: text/xml; charset=utf-8\r\n{}\r\n", status_line, headers);
}

// Each case scripts the same path and checks that soap_call returns the body text or an error of
// the given kind with its exact message.
TEST_F(Transport, SoapCallTestsFaultBeforeStatus)
{
    const std::string fault = envelope(
        "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>boom &amp; bang</faultstring></soap:Fault>");
    const std::string url = server.origin() + "/CertRa/v2";
    struct Case {
        const char* name;
        ScriptedReply reply;
        CoreErrorKind kind; // transport / protocol, or card meaning "success"
        std::string text;   // message, or the returned text on success
    };
    // A SOAP fault is an error whatever the status, but a Fault that is not a direct child of Body
    // is only body text. Statuses up to 299 succeed, and 300 and above fail with their reason
    // phrase, or a placeholder for a code without one. A non-XML body succeeds here because
    // soap_call does not parse it. Malformed UTF-8 comes back with each bad sequence replaced.
    const Case cases[] = {
        {"500 with fault",
         {500, fault},
         CoreErrorKind::protocol,
         "protocol error: SOAP fault soap:Server: boom & bang"},
        {"200 with fault",
         {200, fault},
         CoreErrorKind::protocol,
         "protocol error: SOAP fault soap:Server: boom & bang"},
        {"fault without children",
         {500, envelope("<soap:Fault> x </soap:Fault>")},
         CoreErrorKind::protocol,
         "protocol error: SOAP fault unknown: no faultstring"},
        {"fault not directly in Body",
         {200, envelope("<R><Fault/></R>")},
         CoreErrorKind::card,
         envelope("<R><Fault/></R>")},
        {"404 HTML",
         {404, "<html><body><h1>Not Found</h1></body></html>", "text/html"},
         CoreErrorKind::transport,
         "transport error: SOAP call to " + url + " returned HTTP 404 Not Found"},
        {"299 success", {299, "<x/>"}, CoreErrorKind::card, "<x/>"},
        {"300 failure",
         {300, "<x/>"},
         CoreErrorKind::transport,
         "transport error: SOAP call to " + url + " returned HTTP 300 Multiple Choices"},
        {"unknown status",
         {599, "oops"},
         CoreErrorKind::transport,
         "transport error: SOAP call to " + url + " returned HTTP 599 <unknown status code>"},
        {"non-XML 200", {200, "hello, not xml", "text/plain"}, CoreErrorKind::card, "hello, not xml"},
        {"malformed UTF-8",
         {200, "a\xFF"
               "b\xE2\x82"},
         CoreErrorKind::card,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
    };
    // One client is used for every case.
    RaClient c = client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        server.reply("/CertRa/v2", k.reply);
        auto r = soap_call(c, "/CertRa/v2", "urn:be:fgov:ehealth:certra:protocol:v2:getCertificate", "<m/>");
        // card marks a case that must succeed.
        if (k.kind == CoreErrorKind::card) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, k.text);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), k.kind);
        EXPECT_EQ(r.error().message(), k.text);
    }
}

// An empty text/plain body gets through the transport and fails only in read_checked_reply.
TEST_F(Transport, ANonXmlReplyFailsInTheReplyParser)
{
    server.reply("/CertRa/v2", {200, "", "text/plain"});
    RaClient c = client();
    auto text = certra_call(c, "getCertificate", "<m/>");
    ASSERT_TRUE(text);
    auto reply = read_checked_reply(*text);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "protocol error: cannot parse SOAP response: Got a Null pointer");
}

// Exactly one POST must arrive, its body byte for byte including the non-ASCII character.
// SOAPAction must be in double quotes, and there is no From header since no identity was given.
TEST_F(Transport, PostsTheMessageWithItsHeadersAndTheDefaultIdentity)
{
    server.reply("/CertRa/v2", {200, "<ok/>"});
    RaClient c = client();
    auto r = certra_call(c, "getCertificate", "<m>é</m>");
    ASSERT_TRUE(r) << r.error().message();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& q = requests[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.path, "/CertRa/v2");
    EXPECT_EQ(q.body, "<m>é</m>");
    EXPECT_EQ(q.header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(q.header("SOAPAction"), "\"urn:be:fgov:ehealth:certra:protocol:v2:getCertificate\"");
    EXPECT_EQ(q.header("User-Agent"), "vellum-core/0.1.0"); // the identity cell is never set in this test
    EXPECT_EQ(q.header("Accept"), "*/*");
    EXPECT_FALSE(q.has_header("From"));
}

TEST_F(Transport, SendsTheGivenIdentityAndRefusesInvalidHeaderValues)
{
    server.reply("/CertRa/v2", {200, "<ok/>"});
    auto c = build_http_client(Environment::production, settings(), ClientIdentity{"Tavrin/1.0 (x)", "ops@example.be"});
    ASSERT_TRUE(c);
    ASSERT_TRUE(certra_call(*c, "getCertificate", "<m/>"));
    EXPECT_EQ(server.requests().back().header("User-Agent"), "Tavrin/1.0 (x)");
    EXPECT_EQ(server.requests().back().header("From"), "ops@example.be");

    // A newline in the From value makes building the client fail, before any request is sent.
    auto bad_from = build_http_client(Environment::production, settings(), ClientIdentity{"ua", "a\nb"});
    ASSERT_FALSE(bad_from);
    EXPECT_EQ(bad_from.error().message(), "transport error: invalid From header: failed to parse header value");
    // A DEL byte in the user agent is refused by the client builder, with a different message from
    // the From check.
    auto bad_agent = build_http_client(Environment::production, settings(), ClientIdentity{"ua\x7F", std::nullopt});
    ASSERT_FALSE(bad_agent);
    EXPECT_EQ(bad_agent.error().message(), "transport error: cannot build HTTP client: builder error");
    // The From test comes first.
    EXPECT_EQ(
        build_http_client(Environment::production, settings(), ClientIdentity{"ua\x01", "\x01"}).error().message(),
        "transport error: invalid From header: failed to parse header value");
}

// Trusting only another CA must make the TLS handshake fail.
TEST_F(Transport, AnUntrustedServerCertificateIsRefused)
{
    server.reply("/CertRa/v2", {200, "<ok/>"});
    const auto other = test::write_tls_files(dir, "other");
    RaSettings s = settings();
    s.ca_file = other.ca.string();
    auto c = build_http_client(Environment::production, s);
    ASSERT_TRUE(c);
    auto r = certra_call(*c, "getCertificate", "<m/>");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::transport);
    // Only the start is compared, since the rest is the TLS library's own text.
    EXPECT_TRUE(
        r.error().message().starts_with("transport error: SOAP call to " + server.origin() + "/CertRa/v2 failed: "))
        << r.error().message();

    // Without a CA file only the system roots are trusted, which do not hold the test CA.
    s.ca_file.reset();
    auto system = build_http_client(Environment::production, s);
    ASSERT_TRUE(system);
    auto r2 = certra_call(*system, "getCertificate", "<m/>");
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().kind(), CoreErrorKind::transport);
    // Neither attempt reached HTTP, since both handshakes failed, so the server recorded nothing.
    EXPECT_TRUE(server.requests().empty());
}

// libcurl measures the speed over a window of about five seconds, so this takes about six.
TEST_F(Transport, ASilentServerIsAbandonedAfterTheStallLimit)
{
    // The fifth argument is stall, so the handler never answers and only the fixture's one-second
    // stall limit ends the call.
    server.reply("/CertRa/v2", {200, "", "text/xml", {}, true});
    RaClient c = client();
    auto r = certra_call(c, "getCertificate", "<m/>");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::transport);
    EXPECT_NE(r.error().message().find(" failed: "), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("Timeout was reached"), std::string::npos) << r.error().message();
}

// On Linux ru_maxrss is the process's peak resident size in KiB. It never drops, so a difference
// shows only new growth.
long peak_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The figures go to the test output; what is checked is the memory, never the time.
TEST_F(Transport, AReplyAboveTheBodyLimitIsAbandonedAsItArrives)
{
    // The expected message below spells out this default, 4 << 20 = 4194304 bytes.
    const std::size_t limit = RaSettings{}.max_reply_size;
    ASSERT_EQ(limit, std::size_t{4} << 20);
    struct Case {
        const char* name;
        std::size_t bytes;
        bool chunked;
        bool accepted;
    } cases[] = {
        // Over the limit first: the peak resident size only grows.
        {"64 MiB announced by Content-Length", std::size_t{64} << 20, false, false},
        {"64 MiB chunked", std::size_t{64} << 20, true, false},
        {"one byte over the limit, chunked", limit + 1, true, false},
        {"one byte over the limit, Content-Length", limit + 1, false, false},
        {"exactly the limit", limit, true, true},
    };
    RaClient c = client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The empty body makes the whole reply generated; chunked chooses between chunked encoding
        // and a Content-Length.
        ScriptedReply reply{200, ""};
        reply.stream_bytes = k.bytes;
        reply.chunked = k.chunked;
        server.reply("/CertRa/v2", reply);
        const long before = peak_rss_kib();
        const auto start = std::chrono::steady_clock::now();
        auto r = certra_call(c, "getCertificate", "<m/>");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        const long grown = peak_rss_kib() - before;
        std::printf("[ figures  ] %s: peak RSS +%ld KiB, %lld ms\n", k.name, grown, static_cast<long long>(ms.count()));
        if (k.accepted) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->size(), limit);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "transport error: cannot read SOAP response: reply body larger than 4194304 bytes");
#if !defined(__SANITIZE_ADDRESS__) // its quarantine keeps freed memory resident
        // 16 * 1024 KiB is 16 MiB, a quarter of the 64 MiB cases, so passing shows those replies
        // were not held in memory.
        EXPECT_LT(grown, 16 * 1024) << "KiB";
#endif
    }
}

TEST_F(Transport, AServerThatTricklesIsAbandonedAtTheCallDeadline)
{
    // Five bytes a second: above the stall limit's one byte a second, so only the deadline ends it.
    ScriptedReply reply{200, "<soap:Envelope>"};
    reply.trickle = std::chrono::milliseconds(200);
    server.reply("/CertRa/v2", reply);
    RaSettings s = settings();
    // The deadline is set well above the stall limit so that it is the deadline, not a stall, that
    // ends the trickle.
    s.call_deadline = std::chrono::seconds(3);
    auto c = build_http_client(Environment::production, s);
    ASSERT_TRUE(c);
    const auto start = std::chrono::steady_clock::now();
    auto r = certra_call(*c, "getCertificate", "<m/>");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("[ figures  ] trickling server abandoned after %lld ms (deadline 3000 ms)\n",
                static_cast<long long>(ms.count()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::transport);
    // The failure is in reading the response, since the status line and first bytes did arrive.
    EXPECT_TRUE(r.error().message().starts_with("transport error: cannot read SOAP response: ")) << r.error().message();
    EXPECT_NE(r.error().message().find("Timeout was reached"), std::string::npos) << r.error().message();
}

TEST_F(Transport, ARequestTextThatXmlCannotCarryIsNotSent)
{
    server.reply("/CertRa/v2", {200, "<ok/>"});
    RaClient c = client();
    // The literal is split after \x01 because a hex escape takes every following hex digit.
    // "<m>0470" is 7 bytes, so the control character sits at byte offset 7.
    auto r = certra_call(c, "getCertificate",
                         "<m>0470\x01"
                         "123456</m>");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "crypto error: the request text cannot go into a request: U+0001 at byte 7 is not allowed in XML 1.0");
    // The text is refused before sending, so the server saw nothing.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Transport, AClosedPortIsATransportError)
{
    RaSettings s = settings();
    // The test needs nothing listening on port 1 of loopback, so the request cannot be sent.
    s.services_production = "https://127.0.0.1:1";
    auto c = build_http_client(Environment::production, s);
    ASSERT_TRUE(c);
    auto r = certra_call(*c, "getCertificate", "<m/>");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(
        "transport error: SOAP call to https://127.0.0.1:1/CertRa/v2 failed: error sending request for url (https://127.0.0.1:1/CertRa/v2)"))
        << r.error().message();
}

TEST_F(Transport, EachEnvironmentUsesItsOwnOrigin)
{
    // The acceptance origin is the server origin plus /acc, so the service path is appended after
    // that prefix.
    server.reply("/acc/EtkRa/v2", {200, "<ok/>"});
    RaClient c = client(Environment::acceptance);
    EXPECT_TRUE(soap_call(c, "/EtkRa/v2", "a", "<m/>"));
    EXPECT_EQ(server.requests().back().path, "/acc/EtkRa/v2");
}

TEST(RaSettingsFromEnvironment, DefaultsAreTheEhealthHostsAndVariablesOverrideThem)
{
    // Every variable is unset first so the defaults do not depend on the environment the tests run
    // in; the unique_ptrs keep these scopes alive to the end of the test.
    std::vector<std::unique_ptr<tests::ScopedEnv>> unset;
    for (const char* v : {"VELLUM_SERVICES_PRODUCTION", "VELLUM_SERVICES_ACCEPTANCE", "VELLUM_WEB_PRODUCTION",
                          "VELLUM_WEB_ACCEPTANCE", "VELLUM_CA_FILE"})
        unset.push_back(std::make_unique<tests::ScopedEnv>(v, nullptr));
    RaSettings d = ra_settings_from_environment();
    EXPECT_EQ(d.services_production, "https://services.ehealth.fgov.be");
    EXPECT_EQ(d.services_acceptance, "https://services-acpt.ehealth.fgov.be");
    EXPECT_EQ(d.web_production, "https://www.ehealth.fgov.be");
    EXPECT_EQ(d.web_acceptance, "https://wwwacc.ehealth.fgov.be");
    EXPECT_FALSE(d.ca_file);
    const tests::ScopedEnv services("VELLUM_SERVICES_ACCEPTANCE", "https://127.0.0.1:9");
    const tests::ScopedEnv web("VELLUM_WEB_PRODUCTION", "https://127.0.0.1:8");
    const tests::ScopedEnv ca("VELLUM_CA_FILE", "/tmp/ca.pem");
    RaSettings s = ra_settings_from_environment();
    EXPECT_EQ(service_origin(s, Environment::acceptance), "https://127.0.0.1:9");
    // Only the variables that are set override; the production services origin keeps its default.
    EXPECT_EQ(service_origin(s, Environment::production), "https://services.ehealth.fgov.be");
    EXPECT_EQ(web_origin(s, Environment::production), "https://127.0.0.1:8");
    EXPECT_EQ(s.ca_file, std::optional<std::string>("/tmp/ca.pem"));
}

// Whatever the end of the body looks like, only a whole, well-formed reply is read.
TEST_F(Transport, AReplyCutShortOrFollowedByMoreIsNeverRead)
{
    // The first 60 % of the reply. The two asserts keep the status inside it and the DN's end
    // outside it, should the data file change.
    const std::string cut = info_reply.substr(0, info_reply.size() * 6 / 10);
    ASSERT_NE(cut.find("VALID_ACTIVE"), std::string::npos);
    ASSERT_EQ(cut.find("</core:DN>"), std::string::npos);
    // Announces the full size, while some cases send only the cut body after it.
    const std::string whole_length = fmt::format("Content-Length: {}\r\n", info_reply.size());
    const std::string cut_parse_error =
        "protocol error: cannot parse SOAP response: not well-formed XML (line 2: Couldn't find end of Start Tag c line 2)";
    const std::string read_error = "transport error: cannot read SOAP response: ";
    const std::string extra_error =
        "protocol error: cannot parse SOAP response: not well-formed XML (line 3: Extra content at the end of the document)";
    auto with_length = [](const std::string& body) { return fmt::format("Content-Length: {}\r\n", body.size()); };
    struct Case {
        const char* name;
        RawReply reply;
        std::string error; // empty: read whole; else the message, or its start for curl's own texts
    };
    // Without a length the body ends at the close, so a cut body reaches the XML parser. With a
    // Content-Length or chunks the transport sees the cut as a read error. The cases named no
    // close_notify pass false as the second RawReply field. A trailing comment and blanks are
    // allowed after the root element, so that case reads whole.
    const Case cases[] = {
        {"HTTP/1.0 without length, whole", {http_head("HTTP/1.0 200 OK", "") + info_reply}, ""},
        {"HTTP/1.0 without length, cut at 60 %", {http_head("HTTP/1.0 200 OK", "") + cut}, cut_parse_error},
        {"HTTP/1.0 without length, cut at 60 %, no close_notify",
         {http_head("HTTP/1.0 200 OK", "") + cut, false},
         cut_parse_error},
        {"HTTP/1.1 closed without length, cut at 60 %",
         {http_head("HTTP/1.1 200 OK", "Connection: close\r\n") + cut},
         cut_parse_error},
        {"Content-Length of the whole, cut at 60 %", {http_head("HTTP/1.1 200 OK", whole_length) + cut}, read_error},
        {"Content-Length of the whole, cut at 60 %, no close_notify",
         {http_head("HTTP/1.1 200 OK", whole_length) + cut, false},
         read_error},
        {"chunked, cut at 60 %",
         {http_head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n") + fmt::format("{:x}\r\n", cut.size()) + cut +
          "\r\n"},
         read_error},
        {"chunked, whole",
         {http_head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n") + fmt::format("{:x}\r\n", info_reply.size()) +
          info_reply + "\r\n0\r\n\r\n"},
         ""},
        {"garbage after the reply",
         {http_head("HTTP/1.1 200 OK", with_length(info_reply + "garbage")) + info_reply + "garbage"},
         extra_error},
        {"garbage after the reply, without length",
         {http_head("HTTP/1.0 200 OK", "") + info_reply + "<x/>"},
         extra_error},
        {"a NUL byte and garbage after the reply",
         {http_head("HTTP/1.1 200 OK", with_length(info_reply + '\0' + "garbage")) + info_reply + '\0' + "garbage"},
         "protocol error: cannot parse SOAP response: not well-formed XML (line 3: Char 0x0 out of allowed range)"},
        {"a second reply after the reply",
         {http_head("HTTP/1.1 200 OK", with_length(info_reply + info_reply)) + info_reply + info_reply},
         "protocol error: cannot parse SOAP response: not well-formed XML (line 3: XML declaration allowed only at the "
         "start of the document)"},
        {"a comment and blanks after the reply",
         {http_head("HTTP/1.1 200 OK", with_length(info_reply + "<!-- x -->\n ")) + info_reply + "<!-- x -->\n "},
         ""},
    };
    // Uses the same TLS files as the fixture, so the client's CA file trusts this server too.
    RawTlsServer raw(tls);
    RaSettings s = settings();
    s.services_production = raw.origin();
    auto c = build_http_client(Environment::production, s);
    ASSERT_TRUE(c);
    test::TestSigner signer(test::KeyType::ec_p384);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        raw.reply(k.reply);
        auto info = certificate_info_for_authentication_certificate(*c, signer);
        if (k.error.empty()) {
            ASSERT_TRUE(info) << info.error().message();
            EXPECT_EQ(info->authentication_certificate_status, "VALID_ACTIVE");
            EXPECT_EQ(info->serial_number, std::optional<std::string>("81985529216486895"));
            EXPECT_EQ(info->valid_not_after, std::optional<std::string>("2029-01-04T09:07:03Z"));
            continue;
        }
        ASSERT_FALSE(info) << "read as " << info->authentication_certificate_status << " with serial number "
                           << info->serial_number.value_or("(none)");
        // For read errors only the prefix is compared, since the rest is the transfer library's
        // own text.
        if (k.error == read_error)
            EXPECT_TRUE(info.error().message().starts_with(read_error)) << info.error().message();
        else
            EXPECT_EQ(info.error().message(), k.error);
    }
    // One request per case reached the raw server, so every case sent its call.
    EXPECT_EQ(raw.requests().size(), std::size(cases));
}

// A reply in another encoding is read in it, or refused with its name; one in UTF-8, as before.
TEST_F(Transport, AReplyIsReadInTheEncodingItDeclares)
{
    const std::string dn = "CN=Andr\xC3\xA9 M\xC3\xBCller \xE2\x82\xAC,C=BE"; // é, ü, €
    const auto reply_of = [&](const std::string& declared, const std::string& in_dn) {
        std::string reply = info_reply;
        // Replaces everything before the first newline with a declaration that names the encoding
        // under test.
        reply.replace(0, reply.find('\n'), "<?xml version=\"1.0\" encoding=\"" + declared + "\"?>");
        // 9 is the length of "<core:DN>", so at points just past the opening tag.
        const auto at = reply.find("<core:DN>") + 9;
        return reply.replace(at, reply.find("</core:DN>") - at, in_dn);
    };
    const auto units = test::code_units;
    // Here é and ü take one byte each, where the UTF-8 DN uses two.
    const std::string latin1_dn = "CN=Andr\xE9 M\xFCller,C=BE";
    struct Case {
        const char* name;
        std::string body;
        std::string dn; // empty: refused with `error`
        std::string error = {};
    };
    // Declared single-byte text is converted, so both Latin-1 spellings expect the UTF-8 DN, and
    // the windows-1252 case expects the same DN as UTF-8. The bound applies after conversion:
    // 2200000 Latin-1 bytes of two UTF-8 bytes each make 4400000, and 1500000 bad bytes, each
    // replaced by three, make 4500000, both over 4194304.
    const Case cases[] = {
        {"UTF-8", reply_of("UTF-8", dn), dn},
        {"UTF-8 with malformed bytes", reply_of("UTF-8", "CN=Andr\xE9"), "CN=Andr\xEF\xBF\xBD"},
        {"ISO-8859-1", reply_of("ISO-8859-1", latin1_dn), "CN=Andr\xC3\xA9 M\xC3\xBCller,C=BE"},
        {"latin1", reply_of("latin1", latin1_dn), "CN=Andr\xC3\xA9 M\xC3\xBCller,C=BE"},
        {"windows-1252", reply_of("windows-1252", "CN=Andr\xE9 M\xFCller \x80,C=BE"), dn},
        {"UTF-16 little-endian with a byte order mark", "\xFF\xFE" + units(reply_of("UTF-16", dn), 2, false), dn},
        {"UTF-16 big-endian with a byte order mark", "\xFE\xFF" + units(reply_of("UTF-16", dn), 2, true), dn},
        {"UTF-16 little-endian without a byte order mark", units(reply_of("UTF-16", dn), 2, false), dn},
        {"UTF-32 big-endian with a byte order mark",
         std::string("\x00\x00\xFE\xFF", 4) + units(reply_of("UTF-32", dn), 4, true), dn},
        {"a byte windows-1252 leaves undefined", reply_of("windows-1252", "CN=\x81"), "",
         "protocol error: cannot parse SOAP response: not valid windows-1252 text (line 2)"},
        {"a byte beyond US-ASCII", reply_of("US-ASCII", latin1_dn), "",
         "protocol error: cannot parse SOAP response: not valid US-ASCII text (line 2)"},
        {"UTF-16 cut in a code unit", "\xFF\xFE" + units(reply_of("UTF-16", dn), 2, false) + "\n", "",
         "protocol error: cannot parse SOAP response: not valid UTF-16LE text (line 3)"},
        {"a text grown beyond the bound in UTF-8, from ISO-8859-1",
         reply_of("ISO-8859-1", std::string(2200000, '\xE9')), "",
         "protocol error: cannot parse SOAP response: more than 4194304 bytes in UTF-8"},
        {"a text grown beyond the bound in UTF-8, from bytes that are none",
         reply_of("UTF-8", std::string(1500000, '\xFF')), "",
         "protocol error: cannot parse SOAP response: more than 4194304 bytes in UTF-8"},
        {"an encoding no converter knows", reply_of("X-NONE", dn), "",
         "protocol error: cannot parse SOAP response: not well-formed XML (line 1: Unsupported encoding X-NONE)"},
    };
    RaClient c = client();
    test::TestSigner signer(test::KeyType::ec_p384);
    // Scripts the body on the server and makes the signed call against it.
    const auto info_in = [&](const std::string& body) {
        server.reply("/CertRa/v2", {200, body});
        return certificate_info_for_authentication_certificate(c, signer);
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto info = info_in(k.body);
        if (k.dn.empty()) {
            // On an unexpected success the message shows the DN that was read.
            ASSERT_FALSE(info) << info->dn.value_or("(no DN)");
            EXPECT_EQ(info.error().message(), k.error);
            continue;
        }
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->dn, std::optional<std::string>(k.dn));
        EXPECT_EQ(info->serial_number, std::optional<std::string>("81985529216486895"));
    }
}

// A reply that carries a document type declaration is refused whole: nothing is loaded from
// disk or the network, and no entity of it expands, in a fault neither.
TEST_F(Transport, AReplyWithADocumentTypeIsRefusedAndLoadsNothing)
{
    // The file holds the status a valid reply carries, so a parser that read it through an entity
    // would make the reply look valid.
    const auto secret = dir.write("secret.txt", "VALID_ACTIVE");
    // A listening socket that no one accepts on: a connection libxml2 made would wait in its
    // backlog, where a non-blocking accept finds it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    // Port 0 lets the system pick a free port, which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string there = fmt::format("http://127.0.0.1:{}/x", ntohs(address.sin_port));

    // Ten levels of ten references each, so l9 would expand to 10^9 copies of "lol", about 3 GB of
    // text.
    std::string laughs = "<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        laughs += fmt::format("<!ENTITY l{} \"", i);
        for (int k = 0; k < 10; ++k)
            laughs += fmt::format("&l{};", i - 1);
        laughs += "\">";
    }
    const std::string head = "<?xml version=\"1.0\"?>\n";
    const std::string dn_tag = "<core:DN>";
    const auto dn_of = [&](const std::string& dtd, const std::string& dn) {
        std::string reply = info_reply;
        // Replaces the first line with a plain declaration followed by a DOCTYPE holding the given
        // internal subset.
        reply.replace(0, reply.find('\n') + 1, head + "<!DOCTYPE soapenv:Envelope [" + dtd + "]>\n");
        const auto at = reply.find(dn_tag) + dn_tag.size();
        reply.replace(at, reply.find("</core:DN>") - at, dn);
        return reply;
    };
    const std::string secret_entity = "<!ENTITY s SYSTEM \"file://" + secret.string() + "\">";
    const std::string refused =
        "protocol error: cannot parse SOAP response: document type declaration not allowed (line 2)";
    struct Case {
        const char* name;
        std::string reply;
    };
    const Case cases[] = {
        {.name = "an internal entity", .reply = dn_of("<!ENTITY d \"CN=Dupont\">", "&d;")},
        {.name = "an external entity of a file", .reply = dn_of(secret_entity, "CN=&s;")},
        {.name = "an external entity of a host", .reply = dn_of("<!ENTITY h SYSTEM \"" + there + "\">", "CN=&h;")},
        {.name = "an external parameter entity", .reply = dn_of("<!ENTITY % p SYSTEM \"" + there + "\"> %p;", "CN=x")},
        {.name = "an external document type",
         .reply =
             [&] {
                 std::string reply = info_reply;
                 reply.replace(0, reply.find('\n') + 1,
                               head + "<!DOCTYPE soapenv:Envelope SYSTEM \"" + there + "\">\n");
                 return reply;
             }()},
        {.name = "a billion laughs", .reply = dn_of(laughs, "&l9;")},
        {.name = "a billion laughs in a fault",
         .reply = head + "<!DOCTYPE soap:Envelope [" + laughs + "]>" +
                  envelope(
                      "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>&l9;</faultstring></soap:Fault>")},
    };
    RaClient c = client();
    test::TestSigner signer(test::KeyType::ec_p384);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        server.reply("/CertRa/v2", {200, k.reply});
        auto info = certificate_info_for_authentication_certificate(c, signer);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().message(), refused);
        // Checked after every case, so a fetch made by any one of them is caught, not only by the
        // last.
        const int connection = ::accept(listener, nullptr, nullptr);
        EXPECT_LT(connection, 0) << "a connection to " << there;
        if (connection >= 0)
            ::close(connection);
    }
    ::close(listener);
}

// The card-signed request goes to the service asked for, never where a reply points.
TEST_F(Transport, ASoapCallFollowsNoRedirect)
{
    // This server answers with a valid reply, so a followed redirect would make the call succeed.
    RawTlsServer elsewhere(tls);
    elsewhere.reply(
        {http_head("HTTP/1.1 200 OK", fmt::format("Content-Length: {}\r\n", info_reply.size())) + info_reply});
    // The relative /moved also has a valid reply, so following one of the relative Locations would
    // succeed too.
    server.reply("/moved", {200, info_reply});
    const std::string url = server.origin() + "/CertRa/v2";
    struct Case {
        int status;
        std::string location;
        std::string phrase;
    };
    // 307 and 308 are included because they keep the POST and its body. The relative Locations
    // point back at the same server.
    const Case cases[] = {
        {301, elsewhere.origin() + "/CertRa/v2", "301 Moved Permanently"},
        {302, elsewhere.origin() + "/CertRa/v2", "302 Found"},
        {303, elsewhere.origin() + "/CertRa/v2", "303 See Other"},
        {307, elsewhere.origin() + "/CertRa/v2", "307 Temporary Redirect"},
        {308, elsewhere.origin() + "/CertRa/v2", "308 Permanent Redirect"},
        {307, "/moved", "307 Temporary Redirect"},
        {308, "/moved", "308 Permanent Redirect"},
    };
    RaClient c = client();
    test::TestSigner signer(test::KeyType::ec_p384);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.location + " with " + k.phrase);
        const std::size_t before = server.requests().size();
        server.reply("/CertRa/v2", {k.status, "", "text/html", {{"Location", k.location}}});
        auto info = certificate_info_for_authentication_certificate(c, signer);
        ASSERT_FALSE(info) << "read as " << info->authentication_certificate_status;
        EXPECT_EQ(info.error().kind(), CoreErrorKind::transport);
        EXPECT_EQ(info.error().message(), "transport error: SOAP call to " + url + " returned HTTP " + k.phrase);
        const auto requests = server.requests();
        // Exactly one request per case, to the path asked for.
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().path, "/CertRa/v2");
    }
    // No redirect led to a connection elsewhere.
    EXPECT_EQ(elsewhere.connections(), 0);
}

// A redirect that is not followed is an answer like any other: when its body is cut short, the
// request was sent and answered, and what failed is the reading of the answer.
TEST_F(Transport, ARedirectNotFollowedWhoseBodyIsCutIsAnAnswerThatCannotBeRead)
{
    RawTlsServer elsewhere(tls);
    RawTlsServer raw(tls);
    RaSettings s = settings();
    s.services_production = raw.origin();
    s.web_production = raw.origin();
    auto c = build_http_client(Environment::production, s);
    ASSERT_TRUE(c);
    // Announces 100 body bytes but sends only the 5 of "short" before closing.
    const auto cut = [](std::string_view status, std::string_view location) {
        return RawReply{
            fmt::format("HTTP/1.1 {}\r\n{}Content-Length: 100\r\nConnection: close\r\n\r\nshort", status, location)};
    };
    for (const char* status : {"307 Temporary Redirect", "308 Permanent Redirect", "302 Found"}) {
        SCOPED_TRACE(status);
        raw.reply(cut(status, "Location: " + elsewhere.origin() + "/CertRa/v2\r\n"));
        // For the SOAP call every one of these statuses is an answer, so the cut body becomes a
        // read error.
        auto reply = get_certificate(*c, "AB");
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().message().starts_with(
            "transport error: cannot read SOAP response: error decoding response body: "))
            << reply.error().message();

        // The version file follows a redirect with a Location; one without is its answer.
        raw.reply(cut(status, ""));
        auto version = check_server_version(*c, Environment::production);
        ASSERT_FALSE(version);
        EXPECT_EQ(version.error().text(), raw.origin() + "/JWS/DORI/version.txt: HTTP " + status);
    }
    // Neither call ever connected to the redirect target.
    EXPECT_EQ(elsewhere.connections(), 0);
}

} // namespace
} // namespace vellum::core::ra
