// What a reply may hold before it is parsed: the bounds on its elements, attributes, namespace
// declarations and depth, and no document type declaration, on every call.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/keystore_signer.h"
#include "ra/certra.h"
#include "ra/etkra.h"
#include "ra/reply.h"
#include "ra/transport.h"
#include "ra/xml_detail.h"
#include "reply_shapes.h"
#include "test_server.h"
#include "test_signer.h"

namespace vellum::core::ra {
namespace {

using namespace test;

const std::string refused = "protocol error: cannot parse SOAP response: ";

std::string attributes(std::size_t n)
{
    return repeated(n, [](std::size_t i) { return fmt::format(" a{}=\"\"", i); });
}

TEST(ReplyBounds, AReplyBeyondABoundIsRefusedUnparsedAndOneAtItIsRead)
{
    struct Case {
        const char* name;
        std::string text;
        std::string refusal; // empty: read as a success
    };
    const Case cases[] = {
        {.name = "attributes at the bound", .text = reply_with_attributes(max_element_attributes), .refusal = {}},
        {.name = "one attribute more",
         .text = reply_with_attributes(max_element_attributes + 1),
         .refusal = "more than 32 attributes on an element (line 1)"},
        {.name = "300 000 attributes",
         .text = reply_with_attributes(300000),
         .refusal = "more than 32 attributes on an element (line 1)"},
        {.name = "attributes in all at the bound",
         .text = reply_with_attributes_in_all(max_reply_attributes - frame_attributes, max_element_attributes),
         .refusal = {}},
        {.name = "one attribute more in all",
         .text = reply_with_attributes_in_all(max_reply_attributes - frame_attributes + 1, max_element_attributes),
         .refusal = "more than 50000 attributes (line 1)"},
        {.name = "declarations at the bound",
         .text = reply_with_declarations(max_reply_declarations - frame_declarations),
         .refusal = {}},
        {.name = "one declaration more",
         .text = reply_with_declarations(max_reply_declarations - frame_declarations + 1),
         .refusal = "more than 256 namespace declarations (line 1)"},
        {.name = "150 000 declarations",
         .text = reply_with_declarations(150000),
         .refusal = "more than 256 namespace declarations (line 1)"},
        {.name = "declarations of children at the bound",
         .text = reply_with_declaring_children(max_reply_declarations - frame_declarations),
         .refusal = {}},
        {.name = "one declaring child more",
         .text = reply_with_declaring_children(max_reply_declarations - frame_declarations + 1),
         .refusal = "more than 256 namespace declarations (line 1)"},
        {.name = "elements at the bound",
         .text = reply_with_elements(max_reply_elements - frame_elements),
         .refusal = {}},
        {.name = "one element more",
         .text = reply_with_elements(max_reply_elements - frame_elements + 1),
         .refusal = "more than 20000 elements (line 1)"},
        {.name = "comments count as elements",
         .text = reply_with_comments(max_reply_elements - frame_elements + 1),
         .refusal = "more than 20000 elements (line 1)"},
        {.name = "nesting at the bound", .text = reply_with_nesting(max_reply_depth - frame_depth), .refusal = {}},
        {.name = "one level more",
         .text = reply_with_nesting(max_reply_depth - frame_depth + 1),
         .refusal = "elements nested more than 64 deep (line 1)"},
        {.name = "the line of the refusal",
         .text = framed_reply({}, "\n\n<e" + attributes(max_element_attributes + 1) + "/>"),
         .refusal = "more than 32 attributes on an element (line 3)"},
        // A parser that recovered from the comment it ends at the control character would go on
        // to read the tag.
        {.name = "attributes after a comment the parser ends early",
         .text = framed_reply({}, "<!-- \x01 <e" + attributes(max_element_attributes + 1) + "/> -->"),
         .refusal = "more than 32 attributes on an element (line 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = read_checked_reply(c.text);
        if (c.refusal.empty()) {
            EXPECT_TRUE(reply) << reply.error().message();
            continue;
        }
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind(), CoreErrorKind::protocol);
        EXPECT_EQ(reply.error().message(), refused + c.refusal);
        EXPECT_FALSE(detail::soap_fault(c.text));
    }
}

// A reply of faults passes the bounds; its parse ends at the first fault, which is its refusal,
// and nothing after it is read: not even a SOAP Fault.
TEST(ReplyBounds, AReplyDenseWithFaultsIsRefusedAtItsFirst)
{
    const std::string first_fault[] = {
        "PCDATA invalid Char value 1",          "xmlParseEntityRef: no name", "Entity 'a' not defined",
        "invalid character in attribute value", "xmlParseEntityRef: no name", "Entity 'a' not defined",
    };
    const auto dense = error_dense_replies(64 << 10);
    ASSERT_EQ(dense.size(), std::size(first_fault));
    for (std::size_t i = 0; i < dense.size(); ++i) {
        SCOPED_TRACE(dense[i].name);
        auto reply = read_checked_reply(dense[i].text);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind(), CoreErrorKind::protocol);
        EXPECT_EQ(reply.error().message(), refused + "not well-formed XML (line 1: " + first_fault[i] + ")");
    }
    const std::string fault = "<s:Fault><faultcode>s:Server</faultcode><faultstring>boom</faultstring></s:Fault>";
    for (const char* piece : {"\x01", "&", "&a;"}) {
        SCOPED_TRACE(piece);
        const std::string envelope = R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)";
        const std::string junk = repeated(100, [&](std::size_t) { return std::string(piece); });
        for (const std::string& text : {envelope + "<s:Body>" + junk + fault + "</s:Body></s:Envelope>",
                                        envelope + "<s:Body a=\"" + junk + "\">" + fault + "</s:Body></s:Envelope>"}) {
            EXPECT_FALSE(detail::soap_fault(text));
            EXPECT_FALSE(parse_response_xml(text));
        }
    }
}

TEST(ReplyBounds, ADocumentTypeDeclarationIsNoAnswer)
{
    const std::string prologs[] = {
        R"(<!DOCTYPE s:Envelope [<!ENTITY st "VALID_ACTIVE">]>)",
        R"(<!DOCTYPE s:Envelope [<!ENTITY st SYSTEM "file:///etc/hostname">]>)",
        R"(<!DOCTYPE s:Envelope [<!ENTITY % p SYSTEM "http://127.0.0.1:9/x"> %p;]>)",
        R"(<!DOCTYPE s:Envelope [<!ENTITY l0 "lol"><!ENTITY st "&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;">]>)",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE s:Envelope SYSTEM \"envelope.dtd\">",
        "<!DOCTYPE s:Envelope>",
    };
    for (const auto& prolog : prologs) {
        SCOPED_TRACE(prolog);
        const std::string text = framed_reply({}, "<Status>&st;</Status>", prolog);
        auto reply = read_checked_reply(text);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), fmt::format("{}document type declaration not allowed (line {})", refused,
                                                       prolog.starts_with("<?xml") ? 2 : 1));
        EXPECT_FALSE(parse_response_xml(text));
        // The parser refuses one that no scan saw, before it declares or loads anything.
        const auto parsed = detail::parse_well_formed(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(),
                  fmt::format("document type declaration not allowed (line {})", prolog.starts_with("<?xml") ? 2 : 1));
    }
    // Nor is the fault of such a reply read.
    EXPECT_FALSE(detail::soap_fault(
        R"(<!DOCTYPE s:Envelope [<!ENTITY st "boom">]><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
        "<s:Body><s:Fault><faultcode>s:Server</faultcode><faultstring>&st;</faultstring></s:Fault></s:Body></s:Envelope>"));
}

// Markup quoted in a comment, a CDATA section or a processing instruction declares nothing.
TEST(ReplyBounds, ADocumentTypeDeclarationQuotedIsNone)
{
    const std::string doctype = R"(<!DOCTYPE s:Envelope [<!ENTITY st "VALID_ACTIVE">]>)";
    const std::string quoted[] = {"<!-- " + doctype + " -->", "<![CDATA[" + doctype + "]]>",
                                  "<?note " + doctype + "?>"};
    for (const auto& q : quoted) {
        SCOPED_TRACE(q);
        const std::string in_content = framed_reply({}, "<Note>" + q + "</Note>");
        auto reply = read_checked_reply(in_content);
        ASSERT_TRUE(reply) << reply.error().message();
        if (!q.starts_with("<?")) {
            EXPECT_EQ(child_text(reply->response, "Note"), q.starts_with("<![") ? doctype : "");
        }
        if (!q.starts_with("<![")) {
            const std::string in_prolog = "<?xml version=\"1.0\"?>\n" + q + "\n" + framed_reply({}, {});
            EXPECT_TRUE(read_checked_reply(in_prolog)) << read_checked_reply(in_prolog).error().message();
        }
    }
    // Where the parser does not end such a region where the scan does, it ends the parse.
    auto cut = read_checked_reply("<!-- -- " + doctype + " -->" + framed_reply({}, {}));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), refused + "not well-formed XML (line 1: Double hyphen within comment: <!--)");
}

class ReplyBoundsOnTheWire : public ::testing::Test {
protected:
    ReplyBoundsOnTheWire() : tls(write_tls_files(dir, "sim")), server(tls) {}

    RaClient client() const
    {
        RaSettings s;
        s.services_production = server.origin();
        s.ca_file = tls.ca.string();
        s.connect_timeout = std::chrono::seconds(5);
        auto c = build_http_client(Environment::production, s);
        EXPECT_TRUE(c);
        return *c;
    }

    TempDir dir;
    TlsFiles tls;
    TestServer server;
};

// The status of a keystore's certificate, read from a reply whose DTD names the status.
TEST_F(ReplyBoundsOnTheWire, AStatusNamedByAnEntityOfTheReplysDtdIsNotRead)
{
    const std::string info = "<CertificateInfo><PublicKeyIdentifier>AB</PublicKeyIdentifier>"
                             "<AuthenticationCertificateStatus>&st;</AuthenticationCertificateStatus>"
                             "</CertificateInfo>";
    server.reply("/CertRa/v2", {200, framed_reply({}, info, R"(<!DOCTYPE s:Envelope [<!ENTITY st "VALID_ACTIVE">]>)")});
    RaClient c = client();
    TestSigner keys(KeyType::rsa_2048);
    crypto::KeystoreSigner signer = keystore_signer_from(keys);
    auto status = certificate_info_for_authentication_certificate(c, signer);
    ASSERT_FALSE(status) << status->authentication_certificate_status;
    EXPECT_EQ(status.error().message(), refused + "document type declaration not allowed (line 1)");
}

// Each operation reads its reply through the same bounds, an error status or a fault of such a
// reply included.
TEST_F(ReplyBoundsOnTheWire, EveryOperationRefusesAReplyBeyondTheBounds)
{
    const std::string beyond = reply_with_attributes(max_element_attributes + 1);
    RaClient c = client();
    TestSigner keys(KeyType::rsa_2048);
    crypto::KeystoreSigner signer = keystore_signer_from(keys);
    struct Case {
        const char* path;
        int status;
        std::function<Result<CheckedReply>()> call;
        std::string message;
    };
    const Case cases[] = {
        {"/CertRa/v2", 200, [&] { return get_certificate(c, "AB"); },
         refused + "more than 32 attributes on an element (line 1)"},
        {"/CertRa/v2", 200, [&] { return post_generate_certificate(c, "<m/>"); },
         refused + "more than 32 attributes on an element (line 1)"},
        {"/EtkRa/v2", 200, [&] { return activate_etk(c, signer); },
         refused + "more than 32 attributes on an element (line 1)"},
        // A fault in such a reply is not looked for: its HTTP status says what went wrong.
        {"/CertRa/v2", 500, [&] { return get_certificate(c, "AB"); },
         fmt::format("transport error: SOAP call to {}/CertRa/v2 returned HTTP 500 Internal Server Error",
                     server.origin())},
    };
    const std::string fault = R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault)" +
                              attributes(max_element_attributes + 1) +
                              "><faultcode>s:Server</faultcode></s:Fault></s:Body></s:Envelope>";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.message);
        server.reply(k.path, {k.status, k.status == 200 ? beyond : fault});
        auto r = k.call();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), k.message);
    }
}

} // namespace
} // namespace vellum::core::ra
