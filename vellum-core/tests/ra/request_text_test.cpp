/*
 * Unit tests for the text that registration-authority requests are built from: XML escaping, phone
 * normalisation, contact and person fragments, the SOAP envelope, message ids, issue instants,
 * opening tags and the body of each operation's request. Most tests are case tables compared with
 * exact strings under SCOPED_TRACE, so a failure names its case. Ids and timestamps change on
 * every call, so they are checked by regex shape only. The per-operation test cuts off each
 * opening tag with element_after_tag, because that tag carries a fresh IssueInstant, and compares
 * only the fixed remainder.
 */
#include "ra/request_text.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "ra/certra.h"
#include "ra/etkra.h"
#include "ra/issue_instant.h"
#include "ra/message_id.h"

namespace vellum::core::ra {
namespace {

// Escaping is a single pass that does not recognise entities already present, so "&lt;" becomes
// "&amp;lt;". Tabs, other control bytes and multi-byte UTF-8 pass through unchanged, and empty
// input gives empty output.
TEST(XmlEscape, EscapesTheFivePredefinedEntitiesOnce)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a&b", "a&amp;b"},
        {"&lt;", "&amp;lt;"},
        {R"(<x a="1" b='2'>)", "&lt;x a=&quot;1&quot; b=&apos;2&apos;&gt;"},
        {"\t\x01\xC3\xA9", "\t\x01\xC3\xA9"}, // control characters and UTF-8 untouched
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(xml_escape(c.in), c.out);
    }
}

// The cases show what is removed: ASCII white space, Unicode spaces in their UTF-8 form, and the
// separators + - . / and comma. Parentheses and letters stay, so "+32 (0)2/123.45-67" becomes
// "32(0)21234567".
TEST(NormalizePhone, RemovesUnicodeSpaceAndTheFiveSeparators)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // U+2003 (E2 80 83) is dropped while U+200B (E2 80 8B) is kept, so matching has to work on
    // whole code points rather than on a shared byte prefix.
    const Case cases[] = {
        {"+32 (0)2/123.45-67", "32(0)21234567"},
        {" + - . / , ", ""},
        {"02\xC2\xA0"
         "123\xE2\x80\x83"
         "45\xE3\x80\x80"
         "67",
         "021234567"}, // U+00A0, U+2003, U+3000
        {"0470 12 34 56 ext", "0470123456ext"},
        {"\t\n\v\f\r", ""},
        {"\xE2\x80\x8B"
         "1",
         "\xE2\x80\x8B"
         "1"}, // U+200B is not white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_phone(c.in), c.out);
    }
}

// Emails are trimmed, Unicode spaces included, and escaped, while phones are normalised. A nullopt
// general field leaves its element out, but an empty string still writes an empty element. The
// prefix applies only to the wrapper; the children keep the core prefix.
TEST(ContactDataXml, TrimsEscapesNormalisesAndKeepsAbsentApartFromEmpty)
{
    struct Case {
        const char* name;
        std::string prefix;
        ContactData contact;
        std::string xml;
    };
    const Case cases[] = {
        {"required only",
         "v2",
         {" a&b@example.be\xC2\xA0", std::nullopt, "+32 2 123", std::nullopt},
         "<v2:ContactData><core:EmailPrivate>a&amp;b@example.be</core:EmailPrivate>"
         "<core:PhonePrivate>322123</core:PhonePrivate></v2:ContactData>"},
        {"general present but empty",
         "core",
         {"", std::string(""), "  ", std::string("")},
         "<core:ContactData><core:EmailPrivate></core:EmailPrivate><core:EmailGeneral></core:EmailGeneral>"
         "<core:PhonePrivate></core:PhonePrivate><core:PhoneGeneral></core:PhoneGeneral></core:ContactData>"},
        {"all four",
         "core",
         {"p@x.be", std::string(" g@x.be "), "1", std::string("0/2")},
         "<core:ContactData><core:EmailPrivate>p@x.be</core:EmailPrivate><core:EmailGeneral>g@x.be</core:EmailGeneral>"
         "<core:PhonePrivate>1</core:PhonePrivate><core:PhoneGeneral>02</core:PhoneGeneral></core:ContactData>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contact_data_xml(c.prefix, c.contact), c.xml);
    }
}

// The id is written first, with Type="SSIN", then one FirstName element per entry in order, then
// Name. Every value is escaped, and the caller supplies both the wrapper prefix and its local
// name.
TEST(PersonXml, WritesIdFirstNamesAndNameEscaped)
{
    const Person p{"850730&33328", {"Anne Marie", "J"}, "D'Hondt"};
    EXPECT_EQ(person_xml(p, "v2", "Signer"),
              R"(<v2:Signer><common:Id Type="SSIN">850730&amp;33328</common:Id>)"
              "<common:FirstName>Anne Marie</common:FirstName><common:FirstName>J</common:FirstName>"
              "<common:Name>D&apos;Hondt</common:Name></v2:Signer>");
}

// The envelope has no XML declaration and no white space between tags, and it always writes an
// empty Header. The element passed in is inserted verbatim.
TEST(SoapEnvelope, WrapsTheElementWithoutDeclarationOrWhiteSpace)
{
    EXPECT_EQ(
        soap_envelope("<x/>"),
        R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Header/><soapenv:Body><x/></soapenv:Body></soapenv:Envelope>)");
}

// 37 characters are the leading underscore plus a 36-character lowercase UUID with version nibble
// 4 and variant nibble 8, 9, a or b. All 200 draws must be distinct.
TEST(MessageId, IsAnUnderscoreAndARandomVersion4Uuid)
{
    const std::regex shape("_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_message_id();
        EXPECT_EQ(id.size(), 37u);
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// This expects a UTC timestamp with exactly three fractional digits. The second call, which only
// builds the failure message, may return a different instant.
TEST(IssueInstant, HasThreeFractionDigitsAndZ)
{
    const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    EXPECT_TRUE(std::regex_match(issue_instant_now(), shape)) << issue_instant_now();
}

// Certra tags declare v2, core and common in that order, while etkra tags declare only v2.
// IssueInstant is matched loosely because it changes.
TEST(OpeningTags, DeclareTheServiceNamespacesInOrder)
{
    const std::regex cert(
        R"(<v2:GetCertificateRequest xmlns:v2="urn:be:fgov:ehealth:certra:protocol:v2" xmlns:core="urn:be:fgov:ehealth:certra:core:v2" xmlns:common="urn:be:fgov:ehealth:commons:core:v2" Id="_id" IssueInstant="[^"]+">)");
    EXPECT_TRUE(std::regex_match(open_cert_request_tag("GetCertificateRequest", "_id"), cert));
    const std::regex etk(
        R"(<v2:ActivateETKRequest xmlns:v2="urn:be:fgov:ehealth:etkra:protocol:v2" Id="_id" IssueInstant="[^"]+">)");
    EXPECT_TRUE(std::regex_match(open_etk_request_tag("ActivateETKRequest", "_id"), etk));
}

// The request element of a built message, with its opening tag replaced by "<TAG>".
std::string element_after_tag(const OutgoingRequest& r)
{
    // The cut starts after "<soapenv:Body>" and skips to the first '>', which drops the opening
    // tag with its changing IssueInstant. It keeps everything up to the closing Body tag.
    const std::string body_start = "<soapenv:Body>";
    auto begin = r.message.find(body_start) + body_start.size();
    auto tag_end = r.message.find('>', begin);
    auto end = r.message.find("</soapenv:Body>");
    // This also checks that the id recorded in the request appears as its Id attribute.
    EXPECT_NE(r.message.find("Id=\"" + r.id + "\""), std::string::npos);
    return "<TAG>" + r.message.substr(tag_end + 1, end - tag_end - 1);
}

// Expected bodies reuse contact_data_xml and person_xml, so this test checks how the fragments are
// combined and their prefixes, not their content. generateContract uses a v2 contact with a core
// Actor, while generateCertificate uses a core contact inside EHealthCSR.
TEST(OperationRequests, FillTheElementTemplates)
{
    const Person holder{"85073003328", {"Anne"}, "Dupont"};
    const ContactData contact{"a@x.be", std::nullopt, "1", std::nullopt};
    const std::string person_v2 = person_xml(holder, "v2", "Signer");
    struct Case {
        const char* name;
        OutgoingRequest request;
        std::string element;
    };
    // Byte inputs come out as padded standard Base64: {01,02,03} gives "AQID", {FF} gives "/w=="
    // and {FF,EE} gives "/+4=". An empty CSR gives an empty element, and no usages gives no
    // BaseServiceUsage elements. The contract and certificate text ("<C/>", "<v2:Contract/>") goes
    // in unescaped.
    const Case cases[] = {
        {"getActorQualities", get_actor_qualities_request("8507<"),
         R"(<TAG><v2:SSIN Type="SSIN">8507&lt;</v2:SSIN></v2:GetActorQualitiesRequest>)"},
        {"generateContract", generate_contract_request(contact, holder),
         "<TAG>" + contact_data_xml("v2", contact) + person_v2 + "<v2:CertificateIdentifier>" +
             person_xml(holder, "core", "Actor") + "</v2:CertificateIdentifier></v2:GenerateContractRequest>"},
        {"generateCertificate with two usages",
         generate_certificate_request(contact, {0x01, 0x02, 0x03}, "<C/>", {"u&1", "u2"}),
         "<TAG><v2:EHealthCSR>" + contact_data_xml("core", contact) +
             "<core:CSR>AQID</core:CSR><C/><core:BaseServiceUsage>u&amp;1</core:BaseServiceUsage>"
             "<core:BaseServiceUsage>u2</core:BaseServiceUsage></v2:EHealthCSR></v2:GenerateCertificateRequest>"},
        {"generateCertificate without usages", generate_certificate_request(contact, {}, "<C/>", {}),
         "<TAG><v2:EHealthCSR>" + contact_data_xml("core", contact) +
             "<core:CSR></core:CSR><C/></v2:EHealthCSR></v2:GenerateCertificateRequest>"},
        {"getCertificate", get_certificate_request("AB&C"),
         "<TAG><v2:PublicKeyIdentifier>AB&amp;C</v2:PublicKeyIdentifier></v2:GetCertificateRequest>"},
        {"generateRevocationContract",
         generate_revocation_contract_request("AB", holder, RevocationReason::cessation_of_operation),
         "<TAG><v2:PublicKeyIdentifier>AB</v2:PublicKeyIdentifier>" + person_v2 +
             "<v2:RevocationReason>cessationOfOperation</v2:RevocationReason></v2:GenerateRevocationContractRequest>"},
        {"revoke", revoke_request("AB", "<v2:Contract/>"),
         "<TAG><v2:PublicKeyIdentifier>AB</v2:PublicKeyIdentifier><v2:Contract/></v2:RevokeRequest>"},
        {"getCertificateInfoForCitizen", get_certificate_info_for_citizen_request(),
         "<TAG></v2:GetCertificateInfoForCitizenRequest>"},
        {"getCertificateInfoForAuthenticationCertificate",
         get_certificate_info_for_authentication_certificate_request(),
         "<TAG></v2:GetCertificateInfoForAuthenticationCertificateRequest>"},
        {"startETKRegistration", start_etk_registration_request({0xFF}),
         "<TAG><v2:PublicEncryptionKey>/w==</v2:PublicEncryptionKey></v2:StartETKRegistrationRequest>"},
        {"completeETKregistration", complete_etk_registration_request({0xFF, 0xEE}),
         "<TAG><v2:ToBeRegistered>/+4=</v2:ToBeRegistered></v2:CompleteETKRegistrationRequest>"},
        {"activateETK", activate_etk_request(), "<TAG></v2:ActivateETKRequest>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(element_after_tag(c.request), c.element);
    }
}

// Names are camelCase, and lookup is case-sensitive: "KeyCompromise" finds nothing.
TEST(RevocationReason, NamesRoundTrip)
{
    for (auto r : {RevocationReason::key_compromise, RevocationReason::affiliation_changed,
                   RevocationReason::superseded, RevocationReason::cessation_of_operation})
        EXPECT_EQ(revocation_reason_from_name(revocation_reason_name(r)), r);
    EXPECT_EQ(revocation_reason_name(RevocationReason::affiliation_changed), "affiliationChanged");
    EXPECT_FALSE(revocation_reason_from_name("KeyCompromise"));
}

} // namespace
} // namespace vellum::core::ra
