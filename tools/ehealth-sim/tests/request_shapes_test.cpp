// The simulator refuses a request element that departs from its published shape with a SOAP
// fault naming the first element (or attribute) out of place, before it looks at anything else.
// The service runs in process; the requests are texts of each of the eleven shapes.

#include <libxml/tree.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pki.h"
#include "replies.h"
#include "request_shapes.h"
#include "service.h"
#include "temp_dir.h"
#include "xml_read.h"

namespace vellum::sim {
namespace {

// Drives an in-process Service with SOAP requests made from the shapes in kShapes and checks,
// through send and expect_refused, that each altered request comes back as an HTTP 500 client
// fault naming what is out of place, while unaltered ones draw no fault about the shape. Variants
// are made in two ways: as text, by string replacement in a shape's inner XML or by other request
// attributes, or by parsing a message, unlinking or moving children with libxml2 and writing the
// document back with document_text. The fixture builds two authorities, a verifier and a store in
// a fresh temporary directory before each test. Expected names are written as {namespace}local,
// the form qualified prints.
constexpr std::string_view kDsigNs = "http://www.w3.org/2000/09/xmldsig#";
// An empty signature element that declares its own namespace, so it has the same qualified name
// whichever namespaces message declares around it; shapes that end in a signature append it last.
const std::string kSignature = R"(<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"/>)";

// Builds an identity element named element, prefix included, holding in order an Id with its Type
// attribute, two FirstName children and a Name. Several cases find and replace exact pieces of
// this text, so a change here must keep those substrings intact.
std::string person(const std::string& element)
{
    return fmt::format("<{0}><common:Id Type=\"SSIN\">85073003328</common:Id><common:FirstName>Alice</common:FirstName>"
                       "<common:FirstName>B</common:FirstName><common:Name>Tester</common:Name></{0}>",
                       element);
}

// The four contact children in the order the shape requires; the case that drops PhonePrivate
// expects PhoneGeneral to be the element found in its place.
const std::string kContactData = "<core:EmailPrivate>a@example.org</core:EmailPrivate>"
                                 "<core:EmailGeneral>g@example.org</core:EmailGeneral>"
                                 "<core:PhonePrivate>025550101</core:PhonePrivate>"
                                 "<core:PhoneGeneral>025550102</core:PhoneGeneral>";
// A Text with two language-tagged values. One case strips the nl xml:lang, another swaps this
// whole string for an empty Text, and a third replaces 13 characters starting at xml:lang="fr";
// all of them match this exact text.
const std::string kContractText = "<core:Text><core:Value xml:lang=\"fr\">texte</core:Value>"
                                  "<core:Value xml:lang=\"nl\">tekst</core:Value></core:Text>";

// One operation: its SOAPAction operation name, the local name of its request element, whether it
// belongs to the EtkRa service rather than CertRa, and the inner XML of the request element. The
// etkra flag picks the endpoint, the action namespace and the namespaces that message declares.
struct Shape {
    const char* operation;
    const char* element;
    bool etkra;
    std::string inner;
};

// One request of each operation, in its published shape.
const Shape kShapes[] = {
    {"getActorQualities", "GetActorQualitiesRequest", false,
     "<v2:SSIN Type=\"SSIN\">85073003328</v2:SSIN>" + kSignature},
    {"generateContract", "GenerateContractRequest", false,
     "<v2:ContactData>" + kContactData + "</v2:ContactData>" + person("v2:Signer") + "<v2:CertificateIdentifier>" +
         person("core:Actor") + "<core:ApplicationId>app</core:ApplicationId></v2:CertificateIdentifier>"},
    {"generateCertificate", "GenerateCertificateRequest", false,
     "<v2:EHealthCSR><core:ContactData>" + kContactData + "</core:ContactData><core:CSR>MAA=</core:CSR>" +
         "<core:Contract><core:DN>CN=SSIN=85073003328,C=BE</core:DN>" + person("core:Signer") + kContractText +
         "</core:Contract><core:BaseServiceUsage>u1</core:BaseServiceUsage>"
         "<core:BaseServiceUsage>u2</core:BaseServiceUsage></v2:EHealthCSR>" +
         kSignature},
    {"getCertificate", "GetCertificateRequest", false, "<v2:PublicKeyIdentifier>00</v2:PublicKeyIdentifier>"},
    {"generateRevocationContract", "GenerateRevocationContractRequest", false,
     "<v2:PublicKeyIdentifier>00</v2:PublicKeyIdentifier>" + person("v2:Signer") +
         "<v2:RevocationReason>superseded</v2:RevocationReason>"},
    {"revoke", "RevokeRequest", false,
     "<v2:PublicKeyIdentifier>00</v2:PublicKeyIdentifier><v2:Contract><core:DN>CN=x</core:DN>" + person("core:Signer") +
         "<core:RevocationReason>superseded</core:RevocationReason>" + kContractText + "</v2:Contract>" + kSignature},
    {"getCertificateInfoForCitizen", "GetCertificateInfoForCitizenRequest", false, kSignature},
    {"getCertificateInfoForAuthenticationCertificate", "GetCertificateInfoForAuthenticationCertificateRequest", false,
     kSignature},
    {"startETKRegistration", "StartETKRegistrationRequest", true,
     "<v2:PublicEncryptionKey>MAA=</v2:PublicEncryptionKey>" + kSignature},
    {"completeETKregistration", "CompleteETKRegistrationRequest", true,
     "<v2:ToBeRegistered>MAA=</v2:ToBeRegistered>" + kSignature},
    {"activateETK", "ActivateETKRequest", true, kSignature},
};

// Wraps inner in a SOAP envelope under <v2:element>, with the namespace declarations of its
// service and the given attributes. The default attributes are a valid Id and IssueInstant;
// callers pass other ones to test those attributes. EtkRa shapes declare only v2, so their inner
// XML must not use the core or common prefixes.
std::string message(const Shape& s, const std::string& inner,
                    const std::string& attributes = R"(Id="_a1" IssueInstant="2026-01-05T09:07:03.042Z")")
{
    const std::string declarations = s.etkra ? fmt::format("xmlns:v2=\"{}\"", kEtkRaNs)
                                             : fmt::format("xmlns:v2=\"{}\" xmlns:core=\"{}\" xmlns:common=\"{}\"",
                                                           kCertRaNs, kCertRaCoreNs, kCommonsNs);
    return fmt::format("<soapenv:Envelope xmlns:soapenv=\"{}\"><soapenv:Header/><soapenv:Body>"
                       "<v2:{} {} {}>{}</v2:{}></soapenv:Body></soapenv:Envelope>",
                       kSoapNs, s.element, declarations, attributes, inner, s.element);
}

// The shape exactly as published, with the default attributes.
std::string message(const Shape& s)
{
    return message(s, s.inner);
}

// Formats a node as {namespace}local; the doubled braces in the format string print literal
// braces.
std::string qualified(const xmlNode* node)
{
    return fmt::format("{{{}}}{}", namespace_uri(node), local_name(node));
}

// Serialises the whole altered document, XML declaration included, so it can be sent as a request
// body. owner frees the libxml2 buffer after the returned string has been built from it.
std::string document_text(xmlDoc* doc)
{
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &mem, &size, "UTF-8");
    XmlCharPtr owner(mem);
    return std::string(reinterpret_cast<const char*>(mem), static_cast<std::size_t>(size));
}

// What send extracts from a reply: the HTTP status, plus the faultcode and faultstring of a SOAP
// Fault. Both strings stay empty when the body does not parse or holds no Fault.
struct Fault {
    int http = 0;
    std::string code;
    std::string text;
};

class RequestShapes : public ::testing::Test {
protected:
    // An ASSERT that fails returns from SetUp and leaves m_service null; gtest then skips the test
    // body. The verifier trusts the certificates of both authorities.
    void SetUp() override
    {
        auto ca = load_or_create_authority(m_dir.path());
        ASSERT_TRUE(ca) << ca.error();
        auto second_ca = load_or_create_second_authority(m_dir.path(), *ca);
        ASSERT_TRUE(second_ca) << second_ca.error();
        auto verifier = SignatureVerifier::create({}, {ca->cert.get(), second_ca->cert.get()});
        ASSERT_TRUE(verifier) << verifier.error();
        std::string error;
        auto store = Store::open(m_dir.path() / "state", error);
        ASSERT_TRUE(store) << error;
        m_service = std::make_unique<Service>(std::move(*ca), std::move(*second_ca), std::move(*verifier),
                                              std::move(*store), Scenario{});
    }

    // Posts body to the endpoint for s with a quoted SOAPAction of the service namespace, a colon
    // and the operation. Callers can therefore test for an empty code (no fault at all) or for
    // text that lacks the shape phrase (no shape fault).
    Fault send(const Shape& s, const std::string& body)
    {
        const std::string ns{s.etkra ? kEtkRaNs : kCertRaNs};
        const HttpReply reply = m_service->soap(s.etkra ? "/EtkRa/v2" : "/CertRa/v2",
                                                fmt::format("\"{}:{}\"", ns, s.operation), body);
        Fault f;
        f.http = reply.status;
        XmlDocPtr doc = parse_request_xml(reply.body);
        const xmlNode* fault = doc ? soap_body_element(doc.get()) : nullptr;
        if (fault != nullptr && local_name(fault) == "Fault") {
            f.code = child_text(fault, "faultcode").value_or("");
            f.text = child_text(fault, "faultstring").value_or("");
        }
        return f;
    }

    // Every departure must draw status 500, a client faultcode, the shape phrase, and named
    // somewhere in the fault string. Because named is matched as a substring, it can be just the
    // tail of a longer path.
    void expect_refused(const Shape& s, const std::string& body, const std::string& named)
    {
        const Fault f = send(s, body);
        EXPECT_EQ(f.http, 500) << body;
        EXPECT_EQ(f.code, "soapenv:Client") << body;
        EXPECT_NE(f.text.find("departs from the published shape"), std::string::npos) << f.text;
        EXPECT_NE(f.text.find(named), std::string::npos) << f.text << "\n" << body;
    }

    // Declared before m_service, so the service is destroyed first, while its state directory
    // still exists.
    vellum::tests::TempDir m_dir{"ehealth-sim-shapes"};
    std::unique_ptr<Service> m_service;
};

// Each unaltered shape must pass request_shape_error on its own and also draw no shape fault end
// to end; a fault for any other reason still passes.
TEST_F(RequestShapes, EachPublishedShapeIsTaken)
{
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.element);
        XmlDocPtr doc = parse_request_xml(message(s));
        ASSERT_TRUE(doc);
        EXPECT_EQ(request_shape_error(soap_body_element(doc.get())), std::nullopt);
        // What the service then says (a signature it cannot verify, a refusal) is not about the shape.
        EXPECT_EQ(send(s, message(s)).text.find("published shape"), std::string::npos);
    }
}

TEST_F(RequestShapes, AMissingOrMisplacedChildIsNamed)
{
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.element);
        XmlDocPtr original = parse_request_xml(message(s));
        ASSERT_TRUE(original);
        // The number of element children of the request element. Each iteration below reparses the
        // message, so deletions and swaps do not pile up across iterations.
        const std::size_t count = child_elements(soap_body_element(original.get())).size();
        for (std::size_t i = 0; i < count; ++i) {
            // Child i missing: the next child stands where child i should, or, for the last
            // one, the element ends too early.
            XmlDocPtr doc = parse_request_xml(message(s));
            const auto children = child_elements(soap_body_element(doc.get()));
            // Computed before children[i] is freed. With children A, B and C: deleting A expects
            // "unexpected element B", and deleting C expects "missing element C".
            const std::string named = i + 1 < count ? "unexpected element " + qualified(children[i + 1])
                                                    : "missing element " + qualified(children[i]);
            xmlUnlinkNode(children[i]);
            xmlFreeNode(children[i]);
            expect_refused(s, document_text(doc.get()), named);
        }
        // Runs only when there are at least two children. children keeps the order from before the
        // swap, so after the move children[i+1] names the element that now comes first.
        for (std::size_t i = 0; i + 1 < count; ++i) {
            // Children i and i+1 swapped: child i+1 comes first, too early.
            XmlDocPtr doc = parse_request_xml(message(s));
            const auto children = child_elements(soap_body_element(doc.get()));
            xmlUnlinkNode(children[i + 1]);
            // Inserts the unlinked node just before children[i], which swaps the pair.
            xmlAddPrevSibling(children[i], children[i + 1]);
            expect_refused(s, document_text(doc.get()), "unexpected element " + qualified(children[i + 1]));
        }
    }
}

TEST_F(RequestShapes, DeparturesInsideTheElementsAreNamed)
{
    // Throws std::logic_error for an element not in kShapes, so a mistyped name ends the test with
    // an exception instead of testing another shape.
    const auto shape = [](const char* element) -> const Shape& {
        for (const Shape& s : kShapes) {
            if (std::string_view(s.element) == element)
                return s;
        }
        throw std::logic_error(element);
    };
    const std::string commons{kCommonsNs};
    const std::string core{kCertRaCoreNs};
    const std::string protocol{kCertRaNs};
    // Replaces only the first occurrence and throws when there is none, so every case really
    // alters its request. In GenerateCertificateRequest, for example, the first <core:Contract> is
    // the one inside EHealthCSR.
    const auto replaced = [&](const char* element, const std::string& from, const std::string& to) {
        std::string inner = shape(element).inner;
        const auto at = inner.find(from);
        if (at == std::string::npos)
            throw std::logic_error(from);
        return inner.replace(at, from.size(), to);
    };
    // Replaces every occurrence, resuming the search after the inserted text so the loop cannot
    // revisit it. In RevokeRequest, "v2:Contract>" matches both the opening tag and the closing
    // tag.
    const auto every = [&](const char* element, const std::string& from, const std::string& to) {
        std::string inner = shape(element).inner;
        for (auto at = inner.find(from); at != std::string::npos; at = inner.find(from, at + to.size()))
            inner.replace(at, from.size(), to);
        return inner;
    };
    struct Case {
        const char* name;
        const char* element;
        std::string inner;
        std::string named;
    };
    // Each named value is the tail of the expected fault text: a path of local names down to the
    // element at fault, then what is out of place and, where given, what was expected.
    const Case cases[] = {
        {"signer's name before its first names", "GenerateContractRequest",
         replaced("GenerateContractRequest", "<common:FirstName>Alice</common:FirstName>",
                  "<common:Name>Tester</common:Name><common:FirstName>Alice</common:FirstName>"),
         "GenerateContractRequest/Signer: unexpected element {" + commons + "}FirstName"},
        {"actor without identifier", "GenerateContractRequest",
         replaced("GenerateContractRequest", "<core:Actor><common:Id Type=\"SSIN\">85073003328</common:Id>",
                  "<core:Actor>"),
         "CertificateIdentifier/Actor: unexpected element {" + commons + "}FirstName, expected {" + commons + "}Id"},
        {"identifier without its Type", "GenerateRevocationContractRequest",
         replaced("GenerateRevocationContractRequest", "<common:Id Type=\"SSIN\">", "<common:Id>"),
         "Signer/Id: missing attribute Type"},
        {"contact data in the protocol namespace", "GenerateContractRequest",
         replaced("GenerateContractRequest", "<core:EmailPrivate>a@example.org</core:EmailPrivate>",
                  "<v2:EmailPrivate>a@example.org</v2:EmailPrivate>"),
         "ContactData: unexpected element {" + protocol + "}EmailPrivate"},
        {"contact data without its private phone", "GenerateCertificateRequest",
         replaced("GenerateCertificateRequest", "<core:PhonePrivate>025550101</core:PhonePrivate>", ""),
         "EHealthCSR/ContactData: unexpected element {" + core + "}PhoneGeneral, expected {" + core + "}PhonePrivate"},
        {"contract text before its signer", "GenerateCertificateRequest",
         replaced("GenerateCertificateRequest", person("core:Signer") + kContractText,
                  kContractText + person("core:Signer")),
         "EHealthCSR/Contract: unexpected element {" + core + "}Text, expected {" + core + "}Signer"},
        {"contract text value without its language", "GenerateCertificateRequest",
         replaced("GenerateCertificateRequest", "<core:Value xml:lang=\"nl\">", "<core:Value>"),
         "Contract/Text/Value: missing attribute xml:lang"},
        {"contract text without a value", "RevokeRequest", replaced("RevokeRequest", kContractText, "<core:Text/>"),
         "Contract/Text: missing element {" + core + "}Value"},
        {"contract with an identifier of its own", "GenerateCertificateRequest",
         replaced("GenerateCertificateRequest", "<core:Contract>",
                  "<core:Contract><core:ContractId>C1</core:ContractId>"),
         "EHealthCSR/Contract: unexpected element {" + core + "}ContractId, expected {" + core + "}DN"},
        {"revocation contract without its reason", "RevokeRequest",
         replaced("RevokeRequest", "<core:RevocationReason>superseded</core:RevocationReason>", ""),
         "RevokeRequest/Contract: unexpected element {" + core + "}Text, expected {" + core + "}RevocationReason"},
        {"revocation contract in the core namespace", "RevokeRequest",
         every("RevokeRequest", "v2:Contract>", "core:Contract>"),
         "RevokeRequest: unexpected element {" + core + "}Contract, expected {" + protocol + "}Contract"},
        {"an element after the signature", "GetCertificateInfoForCitizenRequest",
         kSignature + "<v2:PublicKeyIdentifier>00</v2:PublicKeyIdentifier>",
         "GetCertificateInfoForCitizenRequest: unexpected element {" + protocol +
             "}PublicKeyIdentifier, expected the end of GetCertificateInfoForCitizenRequest"},
        {"a signature on an unsigned operation", "GetCertificateRequest",
         shape("GetCertificateRequest").inner + kSignature,
         "GetCertificateRequest: unexpected element {" + std::string(kDsigNs) + "}Signature"},
        {"two base service usage lists around the contract", "GenerateCertificateRequest",
         replaced("GenerateCertificateRequest", "<core:Contract>",
                  "<core:BaseServiceUsage>u0</core:BaseServiceUsage><core:Contract>"),
         "EHealthCSR: unexpected element {" + core + "}BaseServiceUsage, expected {" + core + "}Contract"},
        {"text between elements", "StartETKRegistrationRequest", "words" + shape("StartETKRegistrationRequest").inner,
         "StartETKRegistrationRequest: unexpected text"},
        {"an element inside a text-only one", "GetCertificateRequest",
         "<v2:PublicKeyIdentifier><v2:X/></v2:PublicKeyIdentifier>",
         "GetCertificateRequest/PublicKeyIdentifier: unexpected element {" + protocol + "}X"},
    };
    // All these cases keep the default Id and IssueInstant, so only the inner XML differs from the
    // published shape.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Shape& s = shape(c.element);
        expect_refused(s, message(s, c.inner), c.named);
    }
}

TEST_F(RequestShapes, AnEntityReferenceHidesNothing)
{
    // What an entity stands for is not read as the request's own elements or text: a request
    // that uses one departs from the shape, whatever the entity holds.
    const Shape& s = kShapes[3]; // getCertificate
    // Both entities are internal. The DOCTYPE goes in front of the envelope, so message needs no
    // change. The expected faults name the reference itself and nothing of what it expands to.
    const std::string doctype = "<!DOCTYPE soapenv:Envelope [<!ENTITY extra \"<v2:Extra/>\"><!ENTITY key \"00\">]>";
    struct Case {
        const char* name;
        std::string inner;
        std::string named;
    };
    const Case cases[] = {
        {"an element", s.inner + "&extra;", "GetCertificateRequest: unexpected entity reference &extra;"},
        {"an element in a text-only one", "<v2:PublicKeyIdentifier>&extra;</v2:PublicKeyIdentifier>",
         "GetCertificateRequest/PublicKeyIdentifier: unexpected entity reference &extra;"},
        {"a text", "<v2:PublicKeyIdentifier>&key;</v2:PublicKeyIdentifier>",
         "GetCertificateRequest/PublicKeyIdentifier: unexpected entity reference &key;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(s, doctype + message(s, c.inner), c.named);
    }
    // Character references and the predefined entities are text.
    const Fault f = send(s, message(s, "<v2:PublicKeyIdentifier>&#48;&amp;0</v2:PublicKeyIdentifier>"));
    EXPECT_EQ(f.text.find("published shape"), std::string::npos) << f.text;
}

TEST_F(RequestShapes, TheRequestElementNeedsItsIdAndIssueInstant)
{
    const Shape& s = kShapes[3]; // getCertificate
    struct Case {
        std::string attributes;
        std::string named;
    };
    // Each case omits or breaks one attribute. An Id starting with a digit is refused while "_a1"
    // passes. The dates break one rule each: month 13, day 0 or 32, hour 25, minute 60, second 61,
    // an offset beyond 14 hours, a point with no fraction digits, and 29 February of a century
    // year not divisible by 400.
    const Case cases[] = {
        {R"(IssueInstant="2026-01-05T09:07:03.042Z")", "GetCertificateRequest: missing attribute Id"},
        {R"(Id="_a1")", "GetCertificateRequest: missing attribute IssueInstant"},
        {R"(Id="1a" IssueInstant="2026-01-05T09:07:03.042Z")", "attribute Id has no valid value: \"1a\""},
        {R"(Id="_a1" IssueInstant="2026-01-05 09:07")", "attribute IssueInstant has no valid value"},
        // Shaped like a date, but none.
        {R"(Id="_a1" IssueInstant="2026-13-05T09:07:03Z")", "attribute IssueInstant has no valid value"},
        {R"(Id="_a1" IssueInstant="2026-01-00T09:07:03Z")", "attribute IssueInstant has no valid value"},
        {R"(Id="_a1" IssueInstant="2026-01-32T09:07:03Z")", "attribute IssueInstant has no valid value"},
        {R"(Id="_a1" IssueInstant="2026-01-05T25:07:03Z")", "attribute IssueInstant has no valid value"},
        {R"(Id="_a1" IssueInstant="2026-01-05T09:60:03Z")", "attribute IssueInstant has no valid value"},
        {R"(Id="_a1" IssueInstant="2026-01-05T09:07:61Z")", "attribute IssueInstant has no valid value"},
        {R"(Id="_a1" IssueInstant="2026-01-05T09:07:03+15:00")", "attribute IssueInstant has no valid value"},
        {R"(Id="_a1" IssueInstant="2026-01-05T09:07:03.Z")", "attribute IssueInstant has no valid value"},
        {R"(Id="_a1" IssueInstant="2100-02-29T09:07:03Z")", "attribute IssueInstant has no valid value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        expect_refused(s, message(s, s.inner, c.attributes), c.named);
    }
    // Far too long for a date or a language: refused before a regular expression walks it.
    const std::string digits(1000000, '2');
    expect_refused(s, message(s, s.inner, "Id=\"_a1\" IssueInstant=\"" + digits + "-01-05T09:07:03Z\""),
                   "attribute IssueInstant has no valid value");
    const Shape& csr = kShapes[2]; // generateCertificate
    std::string inner = csr.inner;
    // 13 is the length of xml:lang="fr".
    inner.replace(inner.find("xml:lang=\"fr\""), 13, "xml:lang=\"" + std::string(1000000, 'a') + "\"");
    expect_refused(csr, message(csr, inner), "attribute xml:lang has no valid value");
    // An identifier is as long as it needs.
    const Fault long_id = send(s, message(s, s.inner, "Id=\"_" + digits + "\" IssueInstant=\"2026-01-05T09:07:03Z\""));
    // Here no fault of any kind is allowed, not just no fault about the shape.
    EXPECT_EQ(long_id.code, "") << long_id.text;
    // Offsets and fractions of any length are dates too.
    for (const char* instant : {"2026-01-05T09:07:03Z", "2026-01-05T10:07:03.5+01:00", "2026-01-05T09:07:03",
                                "2026-12-31T23:59:59.999-14:00", "2026-01-05T24:00:00Z", "2028-02-29T09:07:03Z",
                                "2000-02-29T09:07:03Z", "123456789012345678902000-02-29T09:07:03Z"}) {
        SCOPED_TRACE(instant);
        const Fault f = send(s, message(s, s.inner, fmt::format(R"(Id="_a1" IssueInstant="{}")", instant)));
        EXPECT_EQ(f.code, "") << f.text;
    }
}

} // namespace
} // namespace vellum::sim
