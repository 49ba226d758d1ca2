/*
 * Tests sign_enveloped, which takes an XML message and an Id, finds the element that carries that
 * Id, asks a Signer for its signature method, a signature and its certificate chain, and returns
 * the document serialised with an enveloped ds:Signature inside that element. Every certra and
 * etkra request builder is signed with RSA and EC test keys, both directly and through a keystore
 * signer, and the result is checked with the external xmlsec1 tool; a copy with one byte changed
 * must fail that check. libxml2 reads the output back to compare its element tree and where the
 * Signature sits. RecordingSigner logs the order of calls and injects errors, and further cases
 * show that unparsable, malformed or unrepresentable input is refused before the signer is called.
 */
#include "ra/xmldsig.h"


#include <functional>

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "ra/certra.h"
#include "ra/etkra.h"
#include "ra/namespaces.h"
#include "ra/records.h"
#include "test_signer.h"

namespace vellum::core::ra {
namespace {

using test::KeyType;
using test::TestSigner;

// element and ns form the qualified name that xmlsec1 is told to treat as carrying an ID
// attribute, so that the Reference URI "#id" resolves.
struct SignedCase {
    const char* name;
    std::string element; // local name of the signed element (for xmlsec1's ID attribute)
    std::string ns;
    OutgoingRequest request;
};

// Values with surrounding blanks, punctuation and an empty string, so that the builder's handling
// of them sits inside the signed content.
ContactData contact()
{
    return ContactData{" anne@example.be ", std::nullopt, "+32 (0)2/123.45-67", std::string("")};
}

// A contract with its own namespace declarations and an escaped ampersand. The signature must
// still verify once it is embedded in generateCertificate.
const char* contract_text()
{
    return R"(<core:Contract xmlns:core="urn:be:fgov:ehealth:certra:core:v2" xmlns:x="urn:example:x"><core:DN>CN=Anne, OU=eHealth-platform Belgium</core:DN><x:Clause>signed &amp; agreed</x:Clause></core:Contract>)";
}

// Eight cases: five from certra and three from etkra. The byte vectors are filler of fixed length
// and value.
std::vector<SignedCase> signed_cases()
{
    const std::string cert = std::string(certra_protocol_namespace);
    const std::string etk = std::string(etkra_protocol_namespace);
    return {
        {"getActorQualities", "GetActorQualitiesRequest", cert, get_actor_qualities_request("85073003328")},
        {"generateCertificate", "GenerateCertificateRequest", cert,
         generate_certificate_request(contact(), std::vector<std::uint8_t>(700, 0x5A), contract_text(), {"a", "b"})},
        {"revoke", "RevokeRequest", cert,
         revoke_request(
             "ABCDEF",
             R"(<v2:Contract xmlns:v2="urn:be:fgov:ehealth:certra:protocol:v2"><v2:DN>CN=x</v2:DN></v2:Contract>)")},
        {"getCertificateInfoForCitizen", "GetCertificateInfoForCitizenRequest", cert,
         get_certificate_info_for_citizen_request()},
        {"getCertificateInfoForAuthenticationCertificate", "GetCertificateInfoForAuthenticationCertificateRequest",
         cert, get_certificate_info_for_authentication_certificate_request()},
        {"startETKRegistration", "StartETKRegistrationRequest", etk,
         start_etk_registration_request(std::vector<std::uint8_t>(294, 0x30))},
        {"completeETKregistration", "CompleteETKRegistrationRequest", etk,
         complete_etk_registration_request(std::vector<std::uint8_t>(900, 0x31))},
        {"activateETK", "ActivateETKRequest", etk, activate_etk_request()},
    };
}

// Each call rewrites ca.pem and signed.xml in the same directory. An exit status of 0 means
// xmlsec1 verified the document against the test CA.
test::CommandResult xmlsec_verify(const test::TempDir& dir, const TestSigner& signer, const SignedCase& c,
                                  const std::string& document)
{
    const auto ca = dir.write("ca.pem", signer.ca_pem());
    const auto file = dir.write("signed.xml", document);
    return test::run_command("xmlsec1 --verify --trusted-pem " + ca.string() + " --id-attr:Id " + c.ns + ":" +
                             c.element + " " + file.string());
}

class SignEnvelopedVerifies : public ::testing::TestWithParam<KeyType> {};

// The signer and the key material are passed separately, so a signer other than the TestSigner,
// such as the keystore signer, can be checked against the same CA.
void expect_every_request_verifies(Signer& signer, const TestSigner& material)
{
    test::TempDir dir;
    for (const auto& c : signed_cases()) {
        SCOPED_TRACE(c.name);
        auto signed_text = sign_enveloped(c.request.message, c.request.id, signer);
        ASSERT_TRUE(signed_text) << signed_text.error().message();
        auto ok = xmlsec_verify(dir, material, c, *signed_text);
        EXPECT_EQ(ok.status, 0) << ok.output << "\n" << *signed_text;

        // One byte of the signed element changes: the IssueInstant's last digit of milliseconds.
        std::string tampered = *signed_text;
        const auto pos = tampered.find("Z\">");
        ASSERT_NE(pos, std::string::npos);
        // The digit is swapped between '0' and '1', so exactly one byte changes whatever its value
        // was. The text stays well-formed, so the failure is expected from verification rather
        // than from parsing.
        tampered[pos - 1] = tampered[pos - 1] == '0' ? '1' : '0';
        auto bad = xmlsec_verify(dir, material, c, tampered);
        EXPECT_NE(bad.status, 0) << bad.output;
    }
}

TEST_P(SignEnvelopedVerifies, EveryRequestVerifiesWithXmlsec1AndATamperedByteFails)
{
    // The TestSigner both signs and supplies the CA used for verification.
    TestSigner signer(GetParam());
    expect_every_request_verifies(signer, signer);
}

TEST_P(SignEnvelopedVerifies, SoDoesEveryRequestSignedByAKeystoreSigner)
{
    TestSigner material(GetParam());
    // The keystore signer is built from the same key material, so the same CA must accept its
    // signatures.
    auto signer = test::keystore_signer_from(material);
    expect_every_request_verifies(signer, material);
}

// The name generator turns the instances into Keys/SignEnvelopedVerifies.X/Rsa and .../Ec.
INSTANTIATE_TEST_SUITE_P(Keys, SignEnvelopedVerifies, ::testing::Values(KeyType::rsa_2048, KeyType::ec_p384),
                         [](const auto& p) { return p.param == KeyType::rsa_2048 ? "Rsa" : "Ec"; });

// A document's element tree as "name[ns-declarations]" lines, to compare structure.
void describe(xmlNode* n, int depth, std::string& out)
{
    // Only element nodes are listed, indented two spaces per depth, each with its prefix and the
    // prefixes it declares.
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
        if (n->ns && n->ns->prefix)
            out += std::string(reinterpret_cast<const char*>(n->ns->prefix)) + ":";
        out += reinterpret_cast<const char*>(n->name);
        for (xmlNs* d = n->nsDef; d; d = d->next)
            out += std::string(" xmlns:") + reinterpret_cast<const char*>(d->prefix);
        out += "\n";
        describe(n->children, depth + 1, out);
    }
}

TEST(SignEnveloped, BuildsTheSignatureTreeWithItsDeclarationsAndSerialisesWithADeclaration)
{
    TestSigner signer(KeyType::rsa_2048);
    auto request = get_certificate_info_for_citizen_request();
    auto signed_text = sign_enveloped(request.message, request.id, signer);
    ASSERT_TRUE(signed_text) << signed_text.error().message();
    // The output starts with an XML declaration and ends with a newline, and the empty Header is
    // written self-closing.
    EXPECT_TRUE(signed_text->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope"));
    EXPECT_TRUE(signed_text->ends_with("</soapenv:Envelope>\n"));
    EXPECT_NE(signed_text->find("<soapenv:Header/>"), std::string::npos);

    xmlDoc* doc = xmlReadMemory(signed_text->data(), static_cast<int>(signed_text->size()), nullptr, nullptr, 0);
    ASSERT_NE(doc, nullptr);
    std::string tree;
    describe(xmlDocGetRootElement(doc), 0, tree);
    // The document is freed before the comparison, so nothing is held when the expectation
    // reports.
    xmlFreeDoc(doc);
    // The expected tree declares ds on Signature and again on SignedInfo, KeyInfo and X509Data.
    // The request element keeps its v2, core and common declarations, and two X509Certificate
    // entries come from the test signer's chain.
    EXPECT_EQ(tree, "soapenv:Envelope xmlns:soapenv\n"
                    "  soapenv:Header\n"
                    "  soapenv:Body\n"
                    "    v2:GetCertificateInfoForCitizenRequest xmlns:v2 xmlns:core xmlns:common\n"
                    "      ds:Signature xmlns:ds\n"
                    "        ds:SignedInfo xmlns:ds\n"
                    "          ds:CanonicalizationMethod\n"
                    "          ds:SignatureMethod\n"
                    "          ds:Reference\n"
                    "            ds:Transforms\n"
                    "              ds:Transform\n"
                    "              ds:Transform\n"
                    "            ds:DigestMethod\n"
                    "            ds:DigestValue\n"
                    "        ds:SignatureValue\n"
                    "        ds:KeyInfo xmlns:ds\n"
                    "          ds:X509Data xmlns:ds\n"
                    "            ds:X509Certificate\n"
                    "            ds:X509Certificate\n");
    // For an RSA signer: exclusive canonicalisation, rsa-sha256 and a sha256 digest, with the
    // enveloped-signature transform placed before exc-c14n.
    for (
        const char* fragment :
        {R"(<ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>)",
         R"(<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>)",
         R"(<ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/><ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>)",
         R"(<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>)"}) {
        EXPECT_NE(signed_text->find(fragment), std::string::npos) << fragment;
    }
    // The Reference names the signed element by its Id, with a "#" in front.
    EXPECT_NE(signed_text->find("<ds:Reference URI=\"#" + request.id + "\">"), std::string::npos);
}

// Records the order of the calls and can fail in sign or certificate_chain.
class RecordingSigner final : public Signer {
public:
    // Each interface call appends its own tag, so the string records the order of the calls.
    std::string calls;
    std::optional<CoreError> sign_error;
    std::optional<CoreError> chain_error;
    Result<Bytes> sign(const Bytes&) override
    {
        calls += "sign;";
        if (sign_error)
            return std::unexpected(*sign_error);
        // Base64 of the bytes 1, 2, 3 is "AQID", which the order test looks for in SignatureValue.
        return Bytes{1, 2, 3};
    }
    Result<std::vector<Bytes>> certificate_chain() const override
    {
        // certificate_chain and signature_method are const in the interface, so const_cast is what
        // lets them write to the log.
        const_cast<RecordingSigner*>(this)->calls += "chain;";
        if (chain_error)
            return std::unexpected(*chain_error);
        // These encode as "BAU=", "Bg==" and "Bw==", one X509Certificate each, in this order.
        return std::vector<Bytes>{{4, 5}, {6}, {7}};
    }
    bool is_ec() const override { return false; }
    std::string_view signature_method() const override
    {
        const_cast<RecordingSigner*>(this)->calls += "method;";
        return signature_method_rsa_sha256;
    }
};

TEST(SignEnveloped, AsksTheSignerForMethodSignatureAndChainInThisOrder)
{
    RecordingSigner signer;
    auto r = sign_enveloped(R"(<a><b Id="x"/></a>)", "x", signer);
    ASSERT_TRUE(r) << r.error().message();
    // The method is asked before signing, and the chain only after the signature exists.
    EXPECT_EQ(signer.calls, "method;sign;chain;");
    EXPECT_NE(r->find("<ds:SignatureValue>AQID</ds:SignatureValue>"), std::string::npos);
    EXPECT_NE(r->find("<ds:X509Certificate>BAU=</ds:X509Certificate><ds:X509Certificate>Bg==</ds:X509Certificate>"
                      "<ds:X509Certificate>Bw==</ds:X509Certificate>"),
              std::string::npos);
}

// Each signer error comes back equal to the one the signer returned. A chain failure happens after
// sign, yet still yields no document.
TEST(SignEnveloped, SignerErrorsAreReturnedUnchanged)
{
    RecordingSigner cancelled;
    cancelled.sign_error = CoreError::pin_cancelled();
    EXPECT_EQ(sign_enveloped(R"(<a Id="x"/>)", "x", cancelled).error(), CoreError::pin_cancelled());

    RecordingSigner card;
    card.chain_error = CoreError::card("reader gone");
    EXPECT_EQ(sign_enveloped(R"(<a Id="x"/>)", "x", card).error(), CoreError::card("reader gone"));
}

TEST(SignEnveloped, FindsTheElementByIdAttribute)
{
    struct Case {
        const char* name;
        const char* xml;
        const char* id;
        const char* signed_element; // local name of the element that receives the Signature; null: not found
    };
    // Search is depth-first in document order and the first match wins. On each element, an Id
    // attribute in any namespace is compared instead of id: in "Id wins over id", a has Id="y", so
    // its id="x" is ignored and b matches. Values are compared exactly, and when nothing matches
    // the signer is never called.
    const Case cases[] = {
        {"first of two with the same Id", R"(<r><a Id="x"/><b Id="x"/></r>)", "x", "a"},
        {"depth first, parent before child", R"(<r><p Id="x"><c Id="x"/></p></r>)", "x", "p"},
        {"Id wins over id", R"(<r><a Id="y" id="x"/><b id="x"/></r>)", "x", "b"},
        {"only id", R"(<r><a id="x"/></r>)", "x", "a"},
        {"namespaced attribute", R"(<r xmlns:w="urn:w"><a w:Id="x"/></r>)", "x", "a"},
        {"root itself", R"(<r Id="x"><a/></r>)", "x", "r"},
        {"case-sensitive", R"(<r><a Id="X"/></r>)", "x", nullptr},
        {"no trimming", R"(<r><a Id=" x"/></r>)", "x", nullptr},
        {"no element", R"(<r><a/></r>)", "x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSigner signer;
        auto r = sign_enveloped(c.xml, c.id, signer);
        if (!c.signed_element) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), CoreErrorKind::crypto);
            EXPECT_EQ(r.error().message(), "crypto error: XML-DSig: no element with Id=\"x\" found");
            EXPECT_EQ(signer.calls, "");
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        xmlDoc* doc = xmlReadMemory(r->data(), static_cast<int>(r->size()), nullptr, nullptr, 0);
        ASSERT_NE(doc, nullptr);
        std::string parent;
        // The Signature element's parent.
        std::function<void(xmlNode*)> walk = [&](xmlNode* n) {
            for (; n; n = n->next) {
                if (n->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(n->name)) == "Signature")
                    parent = reinterpret_cast<const char*>(n->parent->name);
                walk(n->children);
            }
        };
        walk(xmlDocGetRootElement(doc));
        xmlFreeDoc(doc);
        EXPECT_EQ(parent, c.signed_element);
    }
}

// Each phone carries a character that XML cannot hold, or bytes that are not valid UTF-8. The
// error names the code point and a byte offset, and the signer is never called.
TEST(SignEnveloped, RefusesWhatXmlCannotCarryInsteadOfSigningLess)
{
    // The contract's entities after the control character used to vanish from the signed text.
    const std::string contract =
        R"(<core:Contract xmlns:core="urn:be:fgov:ehealth:certra:core:v2"><core:Clause>Terms &amp; conditions: 1 &lt; 2</core:Clause></core:Contract>)";
    struct Case {
        const char* name;
        std::string phone;
        std::string expected;
    } cases[] = {
        {"U+0001",
         "0470\x01"
         "123456",
         "U+0001 at byte"},
        {"U+001F",
         "0470\x1F"
         "123456",
         "U+001F at byte"},
        {"U+FFFF",
         "0470\xEF\xBF\xBF"
         "123456",
         "U+FFFF at byte"},
        {"broken UTF-8",
         "0470\xC3"
         "123456",
         "a byte that is not UTF-8 at byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ContactData with_phone{"anne@example.be", std::nullopt, c.phone, std::nullopt};
        // The contract's entities and the unescaped "R&D" argument sit after the phone, so a
        // refusal here means nothing after the bad character was dropped silently.
        const auto request = generate_certificate_request(with_phone, {1, 2, 3}, contract, {"R&D"});
        RecordingSigner signer;
        auto r = sign_enveloped(request.message, request.id, signer);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreErrorKind::crypto);
        EXPECT_NE(r.error().message().find("crypto error: XML-DSig: cannot parse input: " + c.expected),
                  std::string::npos)
            << r.error().message();
        EXPECT_EQ(signer.calls, "");
    }
}

TEST(SignEnveloped, RefusesTextThatIsNotWellFormed)
{
    // Each parses in recovery mode into a document that differs from the text.
    const char* texts[] = {
        R"(<a Id="x">R&D</a>)",  R"(<a Id="x"><b>one</a>)", R"(<a Id="x">1 < 2</a>)",
        R"(<a Id="x" Id="y"/>)", R"(<a Id="x"/><b/>)",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        RecordingSigner signer;
        auto r = sign_enveloped(text, "x", signer);
        ASSERT_FALSE(r);
        // rfind at position 0 returns 0 only if the message starts with this prefix, which
        // includes the line number the parser reports.
        EXPECT_EQ(r.error().message().rfind("crypto error: XML-DSig: cannot parse input: not well-formed XML (line 1: ",
                                            0),
                  0u)
            << r.error().message();
        EXPECT_EQ(signer.calls, "");
    }
}

TEST(SignEnveloped, TextWithoutADocumentCannotBeParsed)
{
    RecordingSigner signer;
    // Empty text gives a parse error with this exact message, and the signer is never called.
    auto r = sign_enveloped("", "x", signer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "crypto error: XML-DSig: cannot parse input: Got a Null pointer");
    EXPECT_EQ(signer.calls, "");
}

} // namespace
} // namespace vellum::core::ra
