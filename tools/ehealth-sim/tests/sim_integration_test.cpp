// The simulator as a process: HTTPS on loopback trusted through its CA file, signatures made
// by the xmlsec1 command line, every operation of both services, scenario controls, restart.

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>

#include "pki.h"
#include "sim_harness.h"
#include "xml_read.h"
#include "xmlsec1_sign.h"

namespace vellum::sim::testing {
namespace {

// Runs the certificate simulator as a separate process and checks it end to end over HTTPS on
// loopback, trusting only the CA file the process writes. SimTest starts one SimProcess per test
// on a fresh TempDir state directory, with the shared test card's root passed to --trust so that
// card signatures verify. call() posts a SOAP message to the CertRa or EtkRa path and parses the
// answer into a Reply, signed_message() has xmlsec1 sign an element, and control_get() and
// control_post() drive the simulator's /sim/ endpoints for settings, injections, state and
// recorded requests. request_certificate() chains an unsigned generateContract with a signed
// generateCertificate, and most tests build on it; kSsin is the one SSIN used on every card and
// every request.
constexpr const char* kSsin = "85073003328";
constexpr const char* kCertRa = "urn:be:fgov:ehealth:certra:protocol:v2";
constexpr const char* kEtkRa = "urn:be:fgov:ehealth:etkra:protocol:v2";
constexpr const char* kSuccess = "urn:be:fgov:ehealth:2.0:status:Success";
const std::string kCore = "{urn:be:fgov:ehealth:certra:core:v2}";
const std::string kCommons = "{urn:be:fgov:ehealth:commons:core:v2}";
const std::string kProtocol = "{urn:be:fgov:ehealth:certra:protocol:v2}";

std::string envelope(const std::string& element)
{
    // Wraps one body element in a SOAP 1.1 Envelope with an empty Header, the shape every request
    // here takes, signed or not.
    return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<soapenv:Header/><soapenv:Body>" +
           element + "</soapenv:Body></soapenv:Envelope>";
}

std::string new_id()
{
    // An XML ID must not start with a digit, hence the leading underscore; 16 random bytes give 32
    // upper-case hex characters after it, so each request gets its own Id for the signature
    // Reference and for InResponseTo.
    return "_" + hex_upper(random_bytes(16));
}

std::string certra_open(const std::string& name, const std::string& id)
{
    // Declares the v2, core and common prefixes on the request element itself, so inner fragments
    // such as person() and the contract can use core: and common: without declaring them again;
    // IssueInstant is fixed text, not the current time.
    return fmt::format("<v2:{} xmlns:v2=\"{}\" xmlns:core=\"urn:be:fgov:ehealth:certra:core:v2\" "
                       "xmlns:common=\"urn:be:fgov:ehealth:commons:core:v2\" Id=\"{}\" "
                       "IssueInstant=\"2026-01-05T09:07:03.042Z\">",
                       name, kCertRa, id);
}

std::string etkra_open(const std::string& name, const std::string& id)
{
    // Only the v2 prefix is declared, so every child of an EtkRa request must be a v2 element.
    return fmt::format("<v2:{} xmlns:v2=\"{}\" Id=\"{}\" IssueInstant=\"2026-01-05T09:07:03.042Z\">", name, kEtkRa, id);
}

std::string person(const std::string& prefix, const std::string& name)
{
    // Produces "<prefix:name>" holding a commons Id of Type SSIN with kSsin, a FirstName and a
    // Name; the same values are what expect_actor() looks for in replies.
    return fmt::format("<{0}:{1}><common:Id Type=\"SSIN\">{2}</common:Id><common:FirstName>Alice</common:FirstName>"
                       "<common:Name>Tester</common:Name></{0}:{1}>",
                       prefix, name, kSsin);
}

// "{namespace}name" of each child element, in order.
std::vector<std::string> child_names(const xmlNode* node)
{
    std::vector<std::string> out;
    for (const xmlNode* c : child_elements(node))
        out.push_back("{" + namespace_uri(c) + "}" + local_name(c));
    return out;
}

std::optional<std::string> xml_lang(const xmlNode* node)
{
    // Looks the attribute up in the XML namespace, so it matches xml:lang whatever prefix the
    // document binds; XmlCharPtr releases the libxml2 string, and an absent attribute gives
    // nullopt.
    XmlCharPtr value(xmlGetNsProp(node, reinterpret_cast<const xmlChar*>("lang"), XML_XML_NAMESPACE));
    if (!value)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value.get()));
}

// An actor as eHealth writes one: identifiers of a Type, first names, name, all in commons.
void expect_actor(const xmlNode* actor)
{
    // The comparison is on the whole ordered list, so an extra child, a missing one or a swapped
    // order fails just as a wrong value does.
    EXPECT_EQ(child_names(actor),
              (std::vector<std::string>{kCommons + "Id", kCommons + "FirstName", kCommons + "Name"}));
    EXPECT_EQ(attribute(first_child(actor, "Id"), "Type"), "SSIN");
    EXPECT_EQ(child_text(actor, "Id"), kSsin);
    EXPECT_EQ(child_text(actor, "FirstName"), "Alice");
    EXPECT_EQ(child_text(actor, "Name"), "Tester");
}

// A contract text: one Value per language, each with its xml:lang.
void expect_contract_text(const xmlNode* text)
{
    const auto values = child_elements(text);
    // ASSERT_FALSE in a void helper only returns from this helper; the calling test goes on.
    ASSERT_FALSE(values.empty());
    std::vector<std::string> langs;
    for (const xmlNode* v : values) {
        EXPECT_EQ("{" + namespace_uri(v) + "}" + local_name(v), kCore + "Value");
        // A Value without xml:lang is recorded as an empty string, which then makes the list
        // comparison below fail instead of being skipped.
        langs.push_back(xml_lang(v).value_or(""));
        EXPECT_FALSE(text_content(v).empty());
    }
    // Exactly these four languages, in this order, one Value each.
    EXPECT_EQ(langs, (std::vector<std::string>{"fr", "nl", "de", "en"}));
}

// A parsed reply: status code, the response element's children by local name.
struct Reply {
    // Zero when no HTTP reply arrived at all, as in the hang_up and refused-handshake cases.
    int http = 0;
    std::string text;
    // Null when the body does not parse as XML, for example an HTML error page or a malformed
    // injection.
    XmlDocPtr doc;
    // The first element inside the SOAP Body, set only when doc parsed; a Fault reply gives the
    // Fault element here.
    xmlNode* response = nullptr;

    // Reads the Value attribute of Status/StatusCode; an empty string means either no StatusCode
    // or no Value.
    [[nodiscard]] std::string status() const
    {
        const xmlNode* code = first_child(first_child(response, "Status"), "StatusCode");
        return code != nullptr ? attribute(code, "Value").value_or("") : "";
    }
    // Gathers the Code of every Error under every child of StatusDetail, in document order,
    // whatever that child is called; an Error without a Code adds an empty string.
    [[nodiscard]] std::vector<std::string> detail_codes() const
    {
        std::vector<std::string> out;
        const xmlNode* detail = first_child(first_child(response, "Status"), "StatusDetail");
        for (const xmlNode* group : child_elements(detail)) {
            for (const xmlNode* e : children_named(group, "Error"))
                out.push_back(child_text(e, "Code").value_or(""));
        }
        return out;
    }
    // The text of the response's first child with that local name, or empty when there is none.
    [[nodiscard]] std::string text_of(const std::string& name) const { return child_text(response, name).value_or(""); }
    [[nodiscard]] bool is_fault() const
    {
        // Looks for a Fault under the envelope's Body rather than relying on response, so it works
        // even when the Fault is the Body's only child; it is false when doc is null.
        xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
        return first_child(first_child(root, "Body"), "Fault") != nullptr;
    }
};

// Each test gets its own state directory and work directory, so certificates and recorded requests
// never leak between tests.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Any failure to bring the simulator up stops the test here, before port() or ca_file()
        // are used.
        start();
        ASSERT_TRUE(m_sim->running());
    }

    void start(std::vector<std::string> flags = {})
    {
        // The trust flag is appended after any caller's flags, so every start trusts the shared
        // card's root.
        flags.push_back("--trust");
        flags.push_back((shared_test_card(kSsin) / "root.pem").string());
        // Reusing m_state.path() is what lets a second start() see the first process's stored
        // certificates and CA.
        m_sim = std::make_unique<SimProcess>(m_state.path(), flags);
    }

    // Path of a file of the shared test card for kSsin, such as its keys and the auth, nonrep, ca
    // and root certificates.
    [[nodiscard]] static std::filesystem::path card(const std::string& file) { return shared_test_card(kSsin) / file; }

    Reply call(const std::string& op, const std::string& message, bool etkra = false)
    {
        // The SOAPAction header is the quoted service namespace and the operation joined by a
        // colon; etkra selects both the EtkRa path and the EtkRa namespace.
        const auto r = https_post(m_sim->port(), m_sim->ca_file(), etkra ? "/EtkRa/v2" : "/CertRa/v2", message,
                                  "text/xml; charset=utf-8", fmt::format("\"{}:{}\"", etkra ? kEtkRa : kCertRa, op));
        Reply reply;
        reply.http = r.status;
        reply.text = r.body;
        // The body is parsed whatever the HTTP status, so SOAP faults with 500 are inspected the
        // same way as successes.
        reply.doc = parse_request_xml(r.body);
        if (reply.doc)
            reply.response = soap_body_element(reply.doc.get());
        return reply;
    }

    // Builds "<open>inner<signature/></close>" and signs it with xmlsec1.
    std::string signed_message(const std::string& element, const std::string& open, const std::string& inner,
                               const std::string& id, const std::filesystem::path& key,
                               const std::vector<std::filesystem::path>& certs, bool ec = false)
    {
        // The signature template goes last inside the request element, after its content, and
        // references it by id; ec is true where the key is the EC P-384 key made by
        // request_certificate(), false for the card's own keys.
        const std::string text = envelope(open + inner + signature_template(id, ec) + "</v2:" + element + ">");
        std::string signed_text = xmlsec1_sign(text, element, key, certs);
        // A failed signature is noted, but the empty text is still returned and sent, so the test
        // reports the cause and then the refusal.
        EXPECT_FALSE(signed_text.empty()) << "xmlsec1 --sign failed";
        return signed_text;
    }

    // Leaf first, then the card CA and root, all put into the signature's KeyInfo by xmlsec1.
    std::vector<std::filesystem::path> auth_chain() const
    {
        return {card("auth.pem"), card("ca.pem"), card("root.pem")};
    }
    // The non-repudiation chain, which the simulator demands for generateCertificate and revoke.
    std::vector<std::filesystem::path> nonrep_chain() const
    {
        return {card("nonrep.pem"), card("ca.pem"), card("root.pem")};
    }

    nlohmann::json control_get(const std::string& path)
    {
        const auto r = https_get(m_sim->port(), m_sim->ca_file(), path);
        EXPECT_EQ(r.status, 200) << r.body;
        // With exceptions turned off, a body that is not JSON yields a discarded value instead of
        // throwing, so the EXPECT above reports the body.
        return nlohmann::json::parse(r.body, nullptr, false);
    }

    void control_post(const std::string& path, const nlohmann::json& body)
    {
        const auto r = https_post(m_sim->port(), m_sim->ca_file(), path, body.dump(), "application/json");
        // A fatal assertion here only returns from this helper; the calling test keeps running
        // after the failure is logged.
        ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    }

    Reply actor_qualities()
    {
        // The same id goes on the element and into the signature template, so the signature's
        // Reference points at this element.
        const std::string id = new_id();
        return call("getActorQualities",
                    signed_message("GetActorQualitiesRequest", certra_open("GetActorQualitiesRequest", id),
                                   fmt::format("<v2:SSIN Type=\"SSIN\">{}</v2:SSIN>", kSsin), id, card("auth-key.pem"),
                                   auth_chain()));
    }

    // generateContract, then generateCertificate for a new EC P-384 key written to key_file.
    // Returns the generateCertificate reply.
    Reply request_certificate(const std::filesystem::path& key_file, const std::string& usages = {},
                              const std::function<std::string(std::string)>& carried_back = {})
    {
        // The contract request is unsigned; only generateCertificate below carries a signature.
        const std::string cid = new_id();
        Reply contract = call("generateContract",
                              envelope(certra_open("GenerateContractRequest", cid) +
                                       "<v2:ContactData><core:EmailPrivate>a@example.org</core:EmailPrivate>"
                                       "<core:PhonePrivate>025550101</core:PhonePrivate></v2:ContactData>" +
                                       person("v2", "Signer") + "<v2:CertificateIdentifier>" + person("core", "Actor") +
                                       "</v2:CertificateIdentifier></v2:GenerateContractRequest>"));
        EXPECT_EQ(contract.status(), kSuccess) << contract.text;
        // Kept so a test can inspect the contract reply after the call.
        m_contract_reply = contract.text;
        // Carried back in the core namespace; its children's prefixes are those of the request.
        const auto begin = contract.text.find("<v2:Contract>");
        const auto end = contract.text.find("</v2:Contract>");
        EXPECT_NE(begin, std::string::npos);
        // 13 is the length of "<v2:Contract>", so the substring is the contract's inner XML taken
        // verbatim from the reply; the children keep the prefixes the reply used, and only the
        // outer element is renamed into the core prefix.
        std::string contract_xml = "<core:Contract>" + contract.text.substr(begin + 13, end - begin - 13) +
                                   "</core:Contract>";
        // The hook sees and may rewrite exactly the text sent back, which is how tests alter or
        // replay a contract.
        if (carried_back)
            contract_xml = carried_back(contract_xml);

        // genpkey writes a new key each time, replacing any earlier file at that path, so tests
        // can reuse one key name across requests.
        EXPECT_EQ(
            run(fmt::format("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out '{}' 2>/dev/null",
                            key_file.string())),
            0);
        const auto csr_file = key_file.string() + ".csr";
        // The CSR is written as DER next to the key; its subject carries the SSIN as the CN, and
        // the issued DN is checked against the simulator's own layout elsewhere.
        EXPECT_EQ(run(fmt::format("openssl req -new -key '{}' -subj '/C=BE/O=Federal Government/CN=SSIN={}' "
                                  "-outform DER -out '{}'",
                                  key_file.string(), kSsin, csr_file)),
                  0);
        const std::string csr = read_text(csr_file);
        const std::string id = new_id();
        // The CSR's DER is base64 encoded into core:CSR, followed by the possibly edited contract
        // and any usages, all inside EHealthCSR, and the whole request is signed with the card's
        // non-repudiation key.
        return call("generateCertificate",
                    signed_message("GenerateCertificateRequest", certra_open("GenerateCertificateRequest", id),
                                   "<v2:EHealthCSR><core:ContactData><core:EmailPrivate>a@example.org"
                                   "</core:EmailPrivate><core:PhonePrivate>025550101</core:PhonePrivate>"
                                   "</core:ContactData><core:CSR>" +
                                       base64_encode(Bytes(csr.begin(), csr.end())) + "</core:CSR>" + contract_xml +
                                       usages + "</v2:EHealthCSR>",
                                   id, card("nonrep-key.pem"), nonrep_chain()));
    }

    Reply get_certificate(const std::string& pki)
    {
        // getCertificate is sent unsigned.
        return call("getCertificate",
                    envelope(certra_open("GetCertificateRequest", new_id()) + "<v2:PublicKeyIdentifier>" + pki +
                             "</v2:PublicKeyIdentifier></v2:GetCertificateRequest>"));
    }

    // Holds the simulator's persistent state; outlives a restart within one test.
    TempDir m_state;
    // Scratch space for generated keys, CSRs and PEM copies of issued certificates.
    TempDir m_work;
    std::unique_ptr<SimProcess> m_sim;
    std::string m_contract_reply; // of the last request_certificate
};

// The version file is plain text, served over the same HTTPS listener as the SOAP services.
TEST_F(SimTest, ServesTheVersionFileOverHttpsTrustedByItsCa)
{
    const auto trusted = https_get(m_sim->port(), m_sim->ca_file(), "/JWS/DORI/version.txt");
    EXPECT_EQ(trusted.status, 200);
    EXPECT_EQ(trusted.body, "2025.1.0");

    // Without the simulator's CA the TLS handshake is refused.
    const auto untrusted = https_get(m_sim->port(), "", "/JWS/DORI/version.txt");
    // A status of zero is how https_get reports that no HTTP exchange took place.
    EXPECT_EQ(untrusted.status, 0);

    // The text and status set here replace the defaults byte for byte, trailing newline included,
    // as the next request shows.
    control_post("/sim/settings", {{"versionText", "2023.2.0\n"}, {"versionHttpStatus", 404}});
    const auto changed = https_get(m_sim->port(), m_sim->ca_file(), "/JWS/DORI/version.txt");
    EXPECT_EQ(changed.status, 404);
    EXPECT_EQ(changed.body, "2023.2.0\n");
}

TEST_F(SimTest, VerifiesAnXmlsec1SignatureAndRefusesATamperedOne)
{
    const std::string id = new_id();
    const std::string signed_text = signed_message("GetActorQualitiesRequest",
                                                   certra_open("GetActorQualitiesRequest", id),
                                                   fmt::format("<v2:SSIN Type=\"SSIN\">{}</v2:SSIN>", kSsin), id,
                                                   card("auth-key.pem"), auth_chain());
    // A correctly signed request succeeds, and the simulator authorises the card's natural person.
    const Reply ok = call("getActorQualities", signed_text);
    EXPECT_EQ(ok.http, 200);
    EXPECT_EQ(ok.status(), kSuccess) << ok.text;
    EXPECT_EQ(ok.text_of("NaturalPersonAuthorization"), "true");

    std::string tampered = signed_text;
    // Replaces the first occurrence of the SSIN, 11 characters long and inside the signed element,
    // so the digest no longer matches while the signature itself is untouched.
    tampered.replace(tampered.find(kSsin), 11, "85073003329");
    const Reply refused = call("getActorQualities", tampered);
    // A failed signature check is answered with a SOAP fault and HTTP 500, not with a status in a
    // normal response.
    EXPECT_EQ(refused.http, 500);
    EXPECT_TRUE(refused.is_fault()) << refused.text;

    // Requests are recorded in arrival order with the refused one included, so index 0 is the
    // valid request and index 1 the tampered one.
    const auto recorded = control_get("/sim/requests?operation=getActorQualities");
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0]["signatureValid"], true);
    EXPECT_EQ(recorded[0]["signer"]["kind"], "card");
    EXPECT_EQ(recorded[0]["signer"]["ssin"], kSsin);
    EXPECT_EQ(recorded[0]["body"], signed_text);
    EXPECT_EQ(recorded[1]["signatureValid"], false);
}

// KeyInfo lies outside what the signature covers: a certificate with bytes after it (a card
// file copied whole) still verifies with xmlsec1, and eHealth refuses it all the same.
TEST_F(SimTest, RefusesACertificateWithBytesAfterIt)
{
    const std::string id = new_id();
    const std::string signed_text = signed_message("GetActorQualitiesRequest",
                                                   certra_open("GetActorQualitiesRequest", id),
                                                   fmt::format("<v2:SSIN Type=\"SSIN\">{}</v2:SSIN>", kSsin), id,
                                                   card("auth-key.pem"), auth_chain());
    // Each pass moves at to the (which + 1)-th occurrence of "X509Certificate>", takes the base64
    // text up to the next '<', and puts back the same DER with 16 zero bytes appended.
    for (const std::size_t which : {0, 2}) {
        SCOPED_TRACE(which == 0 ? "the signing certificate" : "the root");
        std::string padded = signed_text;
        std::size_t at = 0;
        for (std::size_t i = 0; i <= which; ++i)
            at = padded.find("X509Certificate>", at + 1);
        ASSERT_NE(at, std::string::npos);
        const std::size_t begin = at + std::string("X509Certificate>").size();
        const std::size_t end = padded.find('<', begin);
        std::string text = padded.substr(begin, end - begin);
        // xmlsec1 may wrap base64 across lines; the line breaks are removed before decoding.
        std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
        auto der = base64_decode(text);
        ASSERT_TRUE(der);
        // Sixteen zero bytes appended, the count that the refusal message below must name.
        der->resize(der->size() + 16, 0x00);
        padded.replace(begin, end - begin, base64_encode(*der));

        const Reply refused = call("getActorQualities", padded);
        EXPECT_EQ(refused.http, 500);
        EXPECT_TRUE(refused.is_fault()) << refused.text;
        EXPECT_NE(refused.text.find("16 byte(s) after its certificate"), std::string::npos) << refused.text;
    }
    // The unchanged message still succeeds after the padded ones, so each refusal came from the
    // padding alone.
    EXPECT_EQ(call("getActorQualities", signed_text).status(), kSuccess);
}

TEST_F(SimTest, RefusesUnsignedAndUntrustedRequests)
{
    const std::string id = new_id();
    const Reply unsigned_reply =
        call("getActorQualities",
             envelope(certra_open("GetActorQualitiesRequest", id) +
                      fmt::format("<v2:SSIN Type=\"SSIN\">{}</v2:SSIN></v2:GetActorQualitiesRequest>", kSsin)));
    // Without a signature the request is refused with a fault.
    EXPECT_TRUE(unsigned_reply.is_fault());

    TempDir other;
    // A second card is generated with its own root, which was never passed to --trust, so its
    // chain cannot be trusted although its signature is valid.
    make_test_card(other.path(), kSsin);
    const Reply untrusted = call(
        "getActorQualities",
        signed_message("GetActorQualitiesRequest", certra_open("GetActorQualitiesRequest", id),
                       fmt::format("<v2:SSIN Type=\"SSIN\">{}</v2:SSIN>", kSsin), id, other.path() / "auth-key.pem",
                       {other.path() / "auth.pem", other.path() / "ca.pem", other.path() / "root.pem"}));
    EXPECT_TRUE(untrusted.is_fault()) << untrusted.text;

    // The authentication key does not sign a certificate request.
    const Reply wrong_key =
        call("revoke", signed_message("RevokeRequest", certra_open("RevokeRequest", id),
                                      "<v2:PublicKeyIdentifier>00</v2:PublicKeyIdentifier><v2:Contract><core:DN>CN=x"
                                      "</core:DN>" +
                                          person("core", "Signer") +
                                          "<core:RevocationReason>superseded</core:RevocationReason><core:Text>"
                                          "<core:Value xml:lang=\"fr\">t</core:Value></core:Text></v2:Contract>",
                                      id, card("auth-key.pem"), auth_chain()));
    EXPECT_TRUE(wrong_key.is_fault()) << wrong_key.text;
    EXPECT_NE(wrong_key.text.find("non-repudiation"), std::string::npos) << wrong_key.text;
}

TEST_F(SimTest, RunsEveryOperationOfACertificateLife)
{
    // With toBeActivated set, completeETKregistration below answers ToBeActivated true and the ETK
    // then needs activateETK.
    control_post("/sim/settings", {{"toBeActivated", true}});
    EXPECT_EQ(actor_qualities().status(), kSuccess);

    const auto key = m_work.path() / "auth-key.pem";
    // The usage is appended inside EHealthCSR and comes back as BaseServiceUsage in the
    // certificate info.
    const Reply submitted = request_certificate(key, "<core:BaseServiceUsage>A</core:BaseServiceUsage>");
    ASSERT_EQ(submitted.status(), kSuccess) << submitted.text;
    {
        // The contract as eHealth publishes it: after the status, in the protocol namespace,
        // DN, Signer and localised Text in the core namespace.
        XmlDocPtr doc = parse_request_xml(m_contract_reply);
        ASSERT_TRUE(doc);
        const xmlNode* response = soap_body_element(doc.get());
        EXPECT_EQ(child_names(response), (std::vector<std::string>{kCommons + "Status", kProtocol + "Contract"}));
        for (const char* a : {"Id", "InResponseTo", "IssueInstant"})
            EXPECT_TRUE(attribute(response, a).has_value()) << a;
        const xmlNode* contract = first_child(response, "Contract");
        EXPECT_EQ(child_names(contract), (std::vector<std::string>{kCore + "DN", kCore + "Signer", kCore + "Text"}));
        EXPECT_EQ(child_text(contract, "DN"),
                  fmt::format("CN=SSIN={0},OU=eHealth-platform Belgium,OU=DOCTOR,OU=SSIN={0},O=Federal Government,C=BE",
                              kSsin));
        expect_actor(first_child(contract, "Signer"));
        expect_contract_text(first_child(contract, "Text"));
    }
    const std::string pki = submitted.text_of("PublicKeyIdentifier");
    // The identifier is 40 characters long; the same text keys getCertificate, the citizen listing
    // and revocation.
    EXPECT_EQ(pki.size(), 40u);
    EXPECT_EQ(submitted.text_of("AutomaticallyValidated"), "true");

    const Reply delivered = get_certificate(pki);
    ASSERT_EQ(delivered.status(), kSuccess) << delivered.text;
    // A delivered certificate comes as two X509Certificate elements, the issued leaf and then its
    // CA.
    const auto certs = children_named(delivered.response, "X509Certificate");
    ASSERT_EQ(certs.size(), 2u);
    auto leaf = certificate_from_der(*base64_decode(text_content(certs[0])));
    auto ca = certificate_from_der(*base64_decode(text_content(certs[1])));
    ASSERT_TRUE(leaf && ca);
    EXPECT_EQ(name_text(X509_get_subject_name(leaf->get())),
              fmt::format("CN=SSIN={0},OU=eHealth-platform Belgium,OU=DOCTOR,OU=SSIN={0},O=Federal Government,C=BE",
                          kSsin));
    // The leaf's public key must give back the identifier returned by generateCertificate, tying
    // the delivered certificate to the CSR's key.
    EXPECT_EQ(*public_key_identifier(X509_get0_pubkey(leaf->get())), pki);
    const auto leaf_pem = m_work.path() / "leaf.pem";
    const auto ca_pem = m_work.path() / "ca.pem";
    write_text(leaf_pem, certificate_pem(leaf->get()));
    write_text(ca_pem, certificate_pem(ca->get()));
    // Leaf and CA without the root form the KeyInfo for requests signed with the new key.
    const std::vector<std::filesystem::path> issued_chain = {leaf_pem, ca_pem};

    std::string id = new_id();
    // Signed with the new EC key and its issued chain, which is how the simulator learns which
    // certificate is asked about; the request has no content besides the signature.
    const Reply info = call("getCertificateInfoForAuthenticationCertificate",
                            signed_message("GetCertificateInfoForAuthenticationCertificateRequest",
                                           certra_open("GetCertificateInfoForAuthenticationCertificateRequest", id), "",
                                           id, key, issued_chain, true));
    ASSERT_EQ(info.status(), kSuccess) << info.text;
    EXPECT_EQ(child_names(info.response),
              (std::vector<std::string>{kCommons + "Status", kProtocol + "CertificateInfo"}));
    const xmlNode* ci = first_child(info.response, "CertificateInfo");
    // The full published order, each child in the core namespace; ReplacementPeriodStartDate is
    // present here, unlike in the overrides test.
    EXPECT_EQ(child_names(ci),
              (std::vector<std::string>{
                  kCore + "RequestedDate", kCore + "PublicKeyIdentifier", kCore + "CertificateEntity",
                  kCore + "AuthenticationCertificateStatus", kCore + "ETKStatus", kCore + "AutomaticallyValidated",
                  kCore + "AuthenticationCertificateDetails", kCore + "Revocable", kCore + "Replaceable",
                  kCore + "ReplacementPeriodStartDate", kCore + "ContactData", kCore + "BaseServiceUsage"}));
    const xmlNode* entity = first_child(ci, "CertificateEntity");
    EXPECT_EQ(attribute(entity, "EntityType"), "NaturalPerson");
    EXPECT_EQ(child_names(entity), std::vector<std::string>{kCore + "CertificateIdentifier"});
    EXPECT_EQ(child_names(first_child(entity, "CertificateIdentifier")), std::vector<std::string>{kCore + "Actor"});
    expect_actor(first_child(first_child(entity, "CertificateIdentifier"), "Actor"));
    EXPECT_EQ(child_names(first_child(ci, "AuthenticationCertificateDetails")),
              (std::vector<std::string>{kCore + "SerialNumber", kCore + "DN", kCore + "IssuerDN",
                                        kCore + "ValidNotBefore", kCore + "ValidNotAfter"}));
    EXPECT_EQ(child_names(first_child(ci, "ContactData")),
              (std::vector<std::string>{kCore + "EmailPrivate", kCore + "PhonePrivate"}));
    EXPECT_EQ(child_text(first_child(ci, "ContactData"), "PhonePrivate"), "025550101");
    EXPECT_EQ(child_text(ci, "Revocable"), "true");
    // A freshly issued certificate is revocable but not yet replaceable.
    EXPECT_EQ(child_text(ci, "Replaceable"), "false");
    EXPECT_EQ(child_text(ci, "AuthenticationCertificateStatus"), "VALID_ACTIVE");
    EXPECT_EQ(child_text(ci, "ETKStatus"), "NOT_REQUESTED");
    EXPECT_EQ(child_text(ci, "BaseServiceUsage"), "A");
    EXPECT_TRUE(child_text(first_child(ci, "AuthenticationCertificateDetails"), "ValidNotAfter").has_value());

    // ETK: a challenge for a new RSA key, decrypted and checked as the client does.
    EvpPkeyPtr etk_key(EVP_RSA_gen(2048));
    id = new_id();
    const Reply challenge_reply =
        call("startETKRegistration",
             signed_message("StartETKRegistrationRequest", etkra_open("StartETKRegistrationRequest", id),
                            "<v2:PublicEncryptionKey>" + base64_encode(*spki_der(etk_key.get())) +
                                "</v2:PublicEncryptionKey>",
                            id, key, issued_chain, true),
             true);
    ASSERT_EQ(challenge_reply.status(), kSuccess) << challenge_reply.text;
    id = new_id();
    const Reply registering =
        call("getCertificateInfoForAuthenticationCertificate",
             signed_message("GetCertificateInfoForAuthenticationCertificateRequest",
                            certra_open("GetCertificateInfoForAuthenticationCertificateRequest", id), "", id, key,
                            issued_chain, true));
    // A registration under way is IN_REQUEST, the value eHealth sends for it.
    EXPECT_EQ(child_text(first_child(registering.response, "CertificateInfo"), "ETKStatus"), "IN_REQUEST");
    // The challenge is an RSA ciphertext followed by 32 bytes of SHA-256; with a 2048-bit key the
    // ciphertext is 256 bytes, so a 288-byte challenge splits as 256 + 32.
    const Bytes challenge = *base64_decode(challenge_reply.text_of("Challenge"));
    ASSERT_GT(challenge.size(), 32u);
    EvpPkeyCtxPtr dctx(EVP_PKEY_CTX_new(etk_key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(dctx.get()), 1);
    // PKCS#1 v1.5 padding, which the decryption must use to recover the serial.
    EVP_PKEY_CTX_set_rsa_padding(dctx.get(), RSA_PKCS1_PADDING);
    // 256 bytes is the modulus size of a 2048-bit key, the most a decryption can yield.
    Bytes serial(256);
    std::size_t len = serial.size();
    // Only the ciphertext part is decrypted, leaving out the trailing 32-byte hash.
    ASSERT_EQ(EVP_PKEY_decrypt(dctx.get(), serial.data(), &len, challenge.data(), challenge.size() - 32), 1);
    serial.resize(len);
    ASSERT_EQ(serial.size(), 16u);
    // The trailing 32 bytes must be the SHA-256 of the 16-byte plaintext, which is how the client
    // checks the challenge.
    EXPECT_EQ(sha256(serial), Bytes(challenge.end() - 32, challenge.end()));

    // The ETK certificate: the challenge's serial, the authentication subject, signed with the
    // authentication key.
    BioPtr key_bio(BIO_new_file(key.c_str(), "r"));
    EvpPkeyPtr auth_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    X509Ptr etk(X509_new());
    // Version value 2 means an X.509 v3 certificate.
    X509_set_version(etk.get(), 2);
    // The 16 decrypted bytes become the ETK certificate's serial number, proving the challenge was
    // read.
    BignumPtr bn(BN_bin2bn(serial.data(), 16, nullptr));
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(etk.get()));
    X509_set_subject_name(etk.get(), X509_get_subject_name(leaf->get()));
    // Subject and issuer are both the authentication leaf's subject, and validity is copied from
    // the leaf.
    X509_set_issuer_name(etk.get(), X509_get_subject_name(leaf->get()));
    X509_set1_notBefore(etk.get(), X509_get0_notBefore(leaf->get()));
    X509_set1_notAfter(etk.get(), X509_get0_notAfter(leaf->get()));
    X509_set_pubkey(etk.get(), etk_key.get());
    // Signed with the EC authentication key read from key, so with ECDSA over SHA-384, while the
    // certified key is the RSA ETK key.
    ASSERT_GT(X509_sign(etk.get(), auth_key.get(), EVP_sha384()), 0);
    const Bytes etk_der = *certificate_der(etk.get());

    id = new_id();
    const Reply completed = call("completeETKregistration",
                                 signed_message("CompleteETKRegistrationRequest",
                                                etkra_open("CompleteETKRegistrationRequest", id),
                                                "<v2:ToBeRegistered>" + base64_encode(etk_der) + "</v2:ToBeRegistered>",
                                                id, key, issued_chain, true),
                                 true);
    ASSERT_EQ(completed.status(), kSuccess) << completed.text;
    EXPECT_EQ(completed.text_of("ToBeActivated"), "true");
    // The ETK comes back as a CMS SignedData whose encapsulated content must be exactly the
    // submitted certificate's DER.
    const Bytes token = *base64_decode(completed.text_of("ETK"));
    const unsigned char* p = token.data();
    // d2i_CMS_ContentInfo advances p past what it reads; token keeps ownership of the bytes.
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.size())));
    ASSERT_TRUE(cms);
    ASSERT_EQ(OBJ_obj2nid(CMS_get0_type(cms.get())), NID_pkcs7_signed);
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    ASSERT_TRUE(content != nullptr && *content != nullptr);
    EXPECT_EQ(Bytes(ASN1_STRING_get0_data(*content), ASN1_STRING_get0_data(*content) + ASN1_STRING_length(*content)),
              etk_der);

    id = new_id();
    // Activation carries only the signature, made with the issued EC key.
    const Reply activated = call("activateETK",
                                 signed_message("ActivateETKRequest", etkra_open("ActivateETKRequest", id), "", id, key,
                                                issued_chain, true),
                                 true);
    EXPECT_EQ(activated.status(), kSuccess) << activated.text;

    id = new_id();
    // The citizen listing is signed with the card, not with the issued key, and must show the one
    // certificate with its ETK now active.
    const Reply listed = call("getCertificateInfoForCitizen",
                              signed_message("GetCertificateInfoForCitizenRequest",
                                             certra_open("GetCertificateInfoForCitizenRequest", id), "", id,
                                             card("auth-key.pem"), auth_chain()));
    ASSERT_EQ(listed.status(), kSuccess) << listed.text;
    const auto infos = children_named(listed.response, "CertificateInfo");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(child_text(infos[0], "PublicKeyIdentifier"), pki);
    EXPECT_EQ(child_text(infos[0], "ETKStatus"), "VALID_ACTIVE");

    // Revocation: contract (unsigned), then revoke with the contract, signed with the card.
    const Reply rcontract = call("generateRevocationContract",
                                 envelope(certra_open("GenerateRevocationContractRequest", new_id()) +
                                          "<v2:PublicKeyIdentifier>" + pki + "</v2:PublicKeyIdentifier>" +
                                          person("v2", "Signer") +
                                          "<v2:RevocationReason>superseded</v2:RevocationReason>"
                                          "</v2:GenerateRevocationContractRequest>"));
    ASSERT_EQ(rcontract.status(), kSuccess) << rcontract.text;
    const xmlNode* revocation = first_child(rcontract.response, "Contract");
    // Unlike the contract's children, the Contract element itself is in the protocol namespace.
    EXPECT_EQ(namespace_uri(revocation), kCertRa);
    EXPECT_EQ(child_names(revocation),
              (std::vector<std::string>{kCore + "DN", kCore + "Signer", kCore + "RevocationReason", kCore + "Text"}));
    expect_actor(first_child(revocation, "Signer"));
    EXPECT_EQ(child_text(revocation, "RevocationReason"), "superseded");
    expect_contract_text(first_child(revocation, "Text"));
    const auto begin = rcontract.text.find("<v2:Contract>");
    const auto end = rcontract.text.find("</v2:Contract>");
    ASSERT_NE(begin, std::string::npos);
    id = new_id();
    // end + 14 takes in the 14 characters of "</v2:Contract>", so the contract is sent back whole
    // with its v2 element, unlike generateCertificate where it is renamed into core; the request
    // is signed with the non-repudiation key.
    const Reply revoked = call("revoke", signed_message("RevokeRequest", certra_open("RevokeRequest", id),
                                                        "<v2:PublicKeyIdentifier>" + pki + "</v2:PublicKeyIdentifier>" +
                                                            rcontract.text.substr(begin, end + 14 - begin),
                                                        id, card("nonrep-key.pem"), nonrep_chain()));
    EXPECT_EQ(revoked.status(), kSuccess) << revoked.text;

    // The control state lists the certificate revoked with its reason, and its ETK revoked with
    // it.
    const auto state = control_get("/sim/state");
    ASSERT_EQ(state["certificates"].size(), 1u);
    EXPECT_EQ(state["certificates"][0]["status"], "REVOKED");
    EXPECT_EQ(state["certificates"][0]["revocation_reason"], "superseded");
    EXPECT_EQ(state["certificates"][0]["etk"]["status"], "REVOKED");
}

TEST_F(SimTest, AContractIsTakenBackOnlyUnchanged)
{
    // Builds a hook that replaces the first occurrence of from with to; when from is absent the
    // EXPECT fails and the contract passes through unchanged.
    const auto edit = [](std::string from, std::string to) {
        return [from, to](std::string contract) {
            const auto at = contract.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            return at == std::string::npos ? contract : contract.replace(at, from.size(), to);
        };
    };
    struct Case {
        const char* name;
        std::function<std::string(std::string)> carried_back;
    };
    const Case cases[] = {
        {"a text in another language", edit("xml:lang=\"nl\"", "xml:lang=\"en-GB\"")},
        {"a word of the French text", edit("demande", "exige")},
        {"a first name", edit("<common:FirstName>Alice", "<common:FirstName>Alicia")},
        {"the DN", edit("OU=DOCTOR", "OU=NURSE")},
    };
    // Each case starts from a fresh contract, since request_certificate() always asks for a new
    // one before the hook edits it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply refused = request_certificate(m_work.path() / "k.pem", {}, c.carried_back);
        EXPECT_EQ(refused.detail_codes(), std::vector<std::string>{"INVALID_CONTRACT"}) << refused.text;
    }
    // A contract is taken back once.
    std::string kept;
    // The hook records the contract as sent while passing it on unchanged, so it can be replayed
    // below.
    const Reply first = request_certificate(m_work.path() / "k.pem", {}, [&](std::string contract) {
        kept = contract;
        return contract;
    });
    EXPECT_EQ(first.status(), kSuccess) << first.text;
    // A new contract is still generated here, but the hook throws it away and sends the one
    // already used, which is refused.
    const Reply again = request_certificate(m_work.path() / "k2.pem", {}, [&](const std::string&) { return kept; });
    EXPECT_EQ(again.detail_codes(), std::vector<std::string>{"INVALID_CONTRACT"}) << again.text;
}

TEST_F(SimTest, OverriddenCertificateInfoKeepsThePublishedOrder)
{
    const Reply issued = request_certificate(m_work.path() / "a.pem");
    ASSERT_EQ(issued.status(), kSuccess) << issued.text;
    const std::string a = issued.text_of("PublicKeyIdentifier");
    // From here on new requests wait for approval, so b stays undelivered while a is already
    // issued.
    control_post("/sim/settings", {{"manualValidation", true}});
    const Reply waiting = request_certificate(m_work.path() / "b.pem");
    ASSERT_EQ(waiting.status(), kSuccess) << waiting.text;
    const std::string b = waiting.text_of("PublicKeyIdentifier");

    // Lists every certificate of the card's citizen, signed with the card's authentication key.
    const auto listed = [&] {
        const std::string id = new_id();
        Reply r = call("getCertificateInfoForCitizen",
                       signed_message("GetCertificateInfoForCitizenRequest",
                                      certra_open("GetCertificateInfoForCitizenRequest", id), "", id,
                                      card("auth-key.pem"), auth_chain()));
        EXPECT_EQ(r.status(), kSuccess) << r.text;
        return r;
    };
    // Picks the listed CertificateInfo whose PublicKeyIdentifier equals pki, or null when none
    // does.
    const auto info_of = [](const Reply& r, const std::string& pki) -> const xmlNode* {
        for (const xmlNode* ci : children_named(r.response, "CertificateInfo")) {
            if (child_text(ci, "PublicKeyIdentifier") == pki)
                return ci;
        }
        return nullptr;
    };
    const std::vector<std::string> published = {"RequestedDate",
                                                "PublicKeyIdentifier",
                                                "CertificateEntity",
                                                "AuthenticationCertificateStatus",
                                                "ETKStatus",
                                                "AutomaticallyValidated",
                                                "AuthenticationCertificateDetails",
                                                "Revocable",
                                                "Replaceable",
                                                "ReplacementPeriodStartDate",
                                                "ContactData",
                                                "BaseServiceUsage"};
    // The children in the published order, each in the core namespace, less those left out.
    const auto expect_in_order = [&](const xmlNode* ci, const std::vector<std::string>& absent, int usages) {
        ASSERT_NE(ci, nullptr);
        EXPECT_EQ(namespace_uri(ci), kCertRa);
        std::vector<std::string> want;
        for (const auto& name : published) {
            if (std::find(absent.begin(), absent.end(), name) != absent.end())
                continue;
            if (name != "BaseServiceUsage")
                want.push_back(kCore + name);
            for (int i = 0; name == "BaseServiceUsage" && i < usages; ++i)
                want.push_back(kCore + name);
        }
        EXPECT_EQ(child_names(ci), want);
    };

    // A null value removes the element from the reply, and a list of usages gives one
    // BaseServiceUsage element each.
    control_post("/sim/certificates/" + a, {{"etkStatus", "WAIT_FOR_ACTIVATION"},
                                            {"replaceable", true},
                                            {"revocable", false},
                                            {"replacementPeriodStartDate", nullptr},
                                            {"validNotAfter", "2030-01-01T00:00:00.000Z"},
                                            {"baseServiceUsages", {"U1", "U2"}}});
    // Details of a certificate not delivered yet, set by a test, stand where the issued ones do.
    control_post("/sim/certificates/" + b, {{"dn", "CN=pending"}, {"validNotAfter", "2031-01-01T00:00:00.000Z"}});
    {
        const Reply r = listed();
        const xmlNode* ca = info_of(r, a);
        expect_in_order(ca, {"ReplacementPeriodStartDate"}, 2);
        EXPECT_EQ(child_text(ca, "ETKStatus"), "WAIT_FOR_ACTIVATION");
        EXPECT_EQ(child_text(ca, "Replaceable"), "true");
        EXPECT_EQ(child_text(ca, "Revocable"), "false");
        EXPECT_EQ(child_text(first_child(ca, "AuthenticationCertificateDetails"), "ValidNotAfter"),
                  "2030-01-01T00:00:00.000Z");
        // child_text reads only the first of the two usage elements.
        EXPECT_EQ(child_text(ca, "BaseServiceUsage"), "U1");
        const xmlNode* cb = info_of(r, b);
        expect_in_order(cb, {"ReplacementPeriodStartDate"}, 0);
        EXPECT_EQ(child_text(cb, "AuthenticationCertificateStatus"), "IN_PROGRESS");
        // Only the overridden DN and ValidNotAfter appear, still in their published relative
        // order.
        EXPECT_EQ(child_names(first_child(cb, "AuthenticationCertificateDetails")),
                  (std::vector<std::string>{kCore + "DN", kCore + "ValidNotAfter"}));
    }

    // Nulling the details and AutomaticallyValidated removes both elements, and an empty usage
    // array removes every BaseServiceUsage.
    control_post("/sim/certificates/" + a, {{"authenticationCertificateDetails", nullptr},
                                            {"status", "REVOKED"},
                                            {"automaticallyValidated", nullptr},
                                            {"baseServiceUsages", nlohmann::json::array()}});
    const Reply r = listed();
    const xmlNode* ca = info_of(r, a);
    expect_in_order(ca, {"AutomaticallyValidated", "AuthenticationCertificateDetails", "ReplacementPeriodStartDate"},
                    0);
    EXPECT_EQ(child_text(ca, "AuthenticationCertificateStatus"), "REVOKED");
}

TEST_F(SimTest, ManualValidationWaitsForApprovalAndDeliveryCount)
{
    // deliverAfter 1 makes the first getCertificate report the certificate as not yet delivered.
    control_post("/sim/settings", {{"manualValidation", true}, {"deliverAfter", 1}});
    const Reply submitted = request_certificate(m_work.path() / "k.pem");
    ASSERT_EQ(submitted.status(), kSuccess) << submitted.text;
    EXPECT_EQ(submitted.text_of("AutomaticallyValidated"), "false");
    const std::string pki = submitted.text_of("PublicKeyIdentifier");

    const Reply pending = get_certificate(pki);
    // While waiting for approval, getCertificate answers with a non-success status carrying
    // CERT_NOT_YET_DELIVERED.
    EXPECT_NE(pending.status(), kSuccess);
    EXPECT_EQ(pending.detail_codes(), std::vector<std::string>{"CERT_NOT_YET_DELIVERED"});

    // deliverAfter counts every getCertificate call of the request, the pending one included.
    control_post("/sim/approve", {{"publicKeyIdentifier", pki}});
    const Reply second = get_certificate(pki);
    EXPECT_EQ(second.status(), kSuccess) << second.text;
    EXPECT_EQ(children_named(second.response, "X509Certificate").size(), 2u);
}

TEST_F(SimTest, InjectionsChangeTheReplies)
{
    struct Case {
        const char* name{};
        nlohmann::json injection{};
        int http{};
        bool fault{};
        std::string status{};
        std::vector<std::string> codes{};
    };
    const Case cases[] = {
        {.name = "status with details",
         .injection = {{"operation", "getCertificate"},
                       {"kind", "status"},
                       {"details",
                        {{{"code", "CERT_NOT_YET_DELIVERED"}, {"message", "later"}},
                         {{"code", "OTHER"}, {"message", "x"}}}}},
         .http = 200,
         .status = "urn:be:fgov:ehealth:2.0:status:Requester",
         .codes = {"CERT_NOT_YET_DELIVERED", "OTHER"}},
        {.name = "fault",
         .injection = {{"operation", "getCertificate"}, {"kind", "fault"}, {"faultcode", nullptr}},
         .http = 500,
         .fault = true},
        {.name = "fault with 200",
         .injection = {{"operation", "*"}, {"kind", "fault"}, {"httpStatus", 200}},
         .http = 200,
         .fault = true},
        {.name = "http",
         .injection =
             {{"operation", "getCertificate"}, {"kind", "http"}, {"httpStatus", 404}, {"body", "<html>no</html>"}},
         .http = 404},
        {.name = "malformed", .injection = {{"operation", "getCertificate"}, {"kind", "malformed"}}, .http = 200},

    };
    // Every case uses the unknown identifier "00", so the injected reply stands where an
    // UNKNOWN_PUBLIC_KEY_IDENTIFIER refusal would be.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control_post("/sim/injections", c.injection);
        const Reply r = get_certificate("00");
        EXPECT_EQ(r.http, c.http) << r.text;
        EXPECT_EQ(r.is_fault(), c.fault) << r.text;
        // Only the status case checks StatusCode and details; for the others status stays empty
        // and the check is skipped.
        if (!c.status.empty()) {
            EXPECT_EQ(r.status(), c.status);
            EXPECT_EQ(r.detail_codes(), c.codes);
        }
        // One-shot: the next call is answered normally again.
        const Reply next = get_certificate("00");
        EXPECT_EQ(next.detail_codes(), std::vector<std::string>{"UNKNOWN_PUBLIC_KEY_IDENTIFIER"});
    }

    // Warnings ride on a success reply; one_certificate drops the CA; omit removes an element.
    control_post("/sim/injections",
                 nlohmann::json::array(
                     {{{"operation", "generateCertificate"},
                       {"kind", "warnings"},
                       {"details",
                        {{{"code", "ANTI_PATTERN"},
                          {"message", "m"},
                          {"parameters", {{{"name", "n1"}, {"value", "v1"}}, {{"name", "n2"}, {"value", "v2"}}}}}}}},
                      {{"operation", "getCertificate"}, {"kind", "one_certificate"}}}));
    const Reply submitted = request_certificate(m_work.path() / "k.pem");
    EXPECT_EQ(submitted.status(), kSuccess);
    // The warning comes as a detail next to a Success status.
    EXPECT_EQ(submitted.detail_codes(), std::vector<std::string>{"ANTI_PATTERN"});
    const Reply one = get_certificate(submitted.text_of("PublicKeyIdentifier"));
    EXPECT_EQ(children_named(one.response, "X509Certificate").size(), 1u);

    // An omit injection removes every listed element from the reply, here both certificates.
    control_post("/sim/injections",
                 {{"operation", "getCertificate"}, {"kind", "omit"}, {"elements", {"X509Certificate"}}});
    const Reply none = get_certificate(submitted.text_of("PublicKeyIdentifier"));
    EXPECT_EQ(none.status(), kSuccess);
    EXPECT_TRUE(children_named(none.response, "X509Certificate").empty());

    // A bad injection is refused with a reason.
    const auto bad = https_post(m_sim->port(), m_sim->ca_file(), "/sim/injections",
                                R"({"operation":"x","kind":"nonsense"})", "application/json");
    EXPECT_EQ(bad.status, 400);
}

// The kinds that act as the normal answer does and then deliver it otherwise: the certificate
// is issued in every case, whatever the client got of the reply.
TEST_F(SimTest, DeliveryInjectionsActAndThenHoldBackTheReply)
{
    struct Case {
        const char* name;
        nlohmann::json injection;
        int http;            // 0: no HTTP reply
        const char* ends_as; // the end of the reply text the client got, when it got one
    };
    // "truncate closed" ends the connection without any HTTP reply, so its http is 0 like hang_up.
    const Case cases[] = {
        {"hang_up", {{"kind", "hang_up"}}, 0, nullptr},
        {"truncate closed",
         {{"kind", "truncate"}, {"variant", "closed"}, {"elements", {"PublicKeyIdentifier"}}},
         0,
         nullptr},
        {"truncate short",
         {{"kind", "truncate"}, {"elements", {"PublicKeyIdentifier"}}, {"keep", 10}},
         200,
         "<v2:PublicKeyIdentifier>"},
        {"delay", {{"kind", "delay"}, {"seconds", 1}}, 200, "</soapenv:Envelope>\n"},
        {"element_text lower_case",
         {{"kind", "element_text"}, {"variant", "lower_case"}, {"elements", {"PublicKeyIdentifier"}}},
         200,
         "</soapenv:Envelope>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json injection = c.injection;
        // Every case targets generateCertificate, so the certificate is stored first and only the
        // delivery differs.
        injection["operation"] = "generateCertificate";
        control_post("/sim/injections", injection);
        // The state is counted before each request so that each case checks one new certificate,
        // whatever earlier cases added.
        const auto before = control_get("/sim/state").at("certificates").size();
        const Reply reply = request_certificate(m_work.path() / "k.pem");
        EXPECT_EQ(reply.http, c.http) << reply.text;
        const auto certificates = control_get("/sim/state").at("certificates");
        ASSERT_EQ(certificates.size(), before + 1);
        // The identifier is read from the state, since the client's reply may not hold it.
        const std::string pki = certificates.back().at("public_key_identifier");
        EXPECT_EQ(certificates.back().at("status"), "VALID_ACTIVE");
        if (c.ends_as != nullptr) {
            const std::string tail = std::string(c.ends_as);
            const std::string text = reply.text;
            // With keep 10 the reply stops 10 characters into the identifier: it ends with the
            // opening tag and the identifier's first 10 characters.
            if (std::string_view(c.name) == "truncate short") {
                EXPECT_EQ(text.substr(text.size() - 10 - tail.size()), tail + pki.substr(0, 10));
            } else {
                ASSERT_GE(text.size(), tail.size());
                EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
            }
        }
        if (std::string_view(c.name) == "element_text lower_case") {
            std::string lower = pki;
            // The cast to unsigned char keeps std::tolower defined for any byte value.
            for (auto& ch : lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(reply.text_of("PublicKeyIdentifier"), lower);
        }
        // The request is recorded with the reply that was made for it.
        const auto seen = control_get("/sim/requests?operation=generateCertificate");
        ASSERT_FALSE(seen.empty());
        const std::string recorded = seen.back().at("reply");
        // When the client got a reply it must be the recorded one; otherwise the recorded reply
        // must still name the issued identifier.
        if (c.http != 0)
            EXPECT_EQ(recorded, reply.text);
        else
            EXPECT_NE(recorded.find(pki), std::string::npos);
    }
}

// The answers that say otherwise than what was done: the certificate is issued in every case,
// and the client reads a status in the success's place, or the answer to a second send.
TEST_F(SimTest, AnswersRewrittenAfterActingStillIssue)
{
    const std::string requester = "urn:be:fgov:ehealth:2.0:status:Requester";
    const nlohmann::json invalid_csr = {{{"code", "INVALID_CSR"}, {"message", "bad CSR"}}};
    struct Case {
        const char* name;
        nlohmann::json injection;
        std::string status;         // the StatusCode's Value; empty: no StatusCode
        std::string code_namespace; // of the StatusCode
        std::string in_response_to; // empty: the request's Id
        bool names_the_key;
        std::vector<std::string> codes;
    };
    const Case cases[] = {
        {"Responder",
         {{"kind", "status_after_acting"}, {"statusCode", "urn:be:fgov:ehealth:2.0:status:Responder"}},
         "urn:be:fgov:ehealth:2.0:status:Responder",
         kCommons,
         "",
         true,
         {}},
        {"padded Success",
         {{"kind", "status_after_acting"}, {"statusCode", " urn:be:fgov:ehealth:2.0:status:Success "}},
         " urn:be:fgov:ehealth:2.0:status:Success ",
         kCommons,
         "",
         true,
         {}},
        {"no StatusCode",
         {{"kind", "status_after_acting"}, {"statusCode", nullptr}, {"details", invalid_csr}},
         "",
         "",
         "",
         true,
         {"INVALID_CSR"}},
        {"StatusCode in another namespace",
         {{"kind", "status_after_acting"}, {"statusCodeNamespace", "urn:oasis:names:tc:SAML:2.0:protocol"}},
         requester,
         "{urn:oasis:names:tc:SAML:2.0:protocol}",
         "",
         true,
         {}},
        {"another request's refusal",
         nlohmann::json::array({{{"kind", "status_after_acting"}, {"details", invalid_csr}, {"inResponseTo", "_other"}},
                                {{"kind", "omit"}, {"elements", {"PublicKeyIdentifier", "AutomaticallyValidated"}}}}),
         requester,
         kCommons,
         "_other",
         false,
         {"INVALID_CSR"}},
        {"a refusal naming the key",
         {{"kind", "status_after_acting"}, {"details", invalid_csr}},
         requester,
         kCommons,
         "",
         true,
         {"INVALID_CSR"}},
        {"taken twice", {{"kind", "retried"}}, requester, kCommons, "", false, {"INVALID_CONTRACT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A single injection is wrapped into an array so that each entry can get its operation set
        // below.
        nlohmann::json injections = c.injection.is_array() ? c.injection : nlohmann::json::array({c.injection});
        for (auto& i : injections)
            i["operation"] = "generateCertificate";
        control_post("/sim/injections", injections);
        // Counting recorded sends first lets the retried case check that exactly two sends were
        // added.
        const auto sent_before = control_get("/sim/requests?operation=generateCertificate").size();
        const auto before = control_get("/sim/state").at("certificates").size();
        const Reply reply = request_certificate(m_work.path() / "k.pem");
        EXPECT_EQ(reply.http, 200) << reply.text;

        const auto certificates = control_get("/sim/state").at("certificates");
        ASSERT_EQ(certificates.size(), before + 1);
        const std::string pki = certificates.back().at("public_key_identifier");
        EXPECT_EQ(certificates.back().at("status"), "VALID_ACTIVE");

        const xmlNode* code = first_child(first_child(reply.response, "Status"), "StatusCode");
        EXPECT_EQ(reply.status(), c.status);
        // The StatusCode's namespace is compared in "{uri}" form, or empty when there is no
        // StatusCode.
        EXPECT_EQ(code != nullptr ? "{" + namespace_uri(code) + "}" : "", c.code_namespace);
        EXPECT_EQ(reply.detail_codes(), c.codes);
        // Cases where the identifier is omitted, or where a retried send is refused, must not name
        // the key at all.
        EXPECT_EQ(reply.text_of("PublicKeyIdentifier"), c.names_the_key ? pki : "");

        // Each send is recorded with its own reply; the client got the last.
        const auto seen = control_get("/sim/requests?operation=generateCertificate");
        // In the retried case the same body is sent twice: the first send succeeds and issues, and
        // the second is refused because the contract was already used, and that second reply is
        // what the client reads.
        const bool retried = std::string_view(c.name) == "taken twice";
        ASSERT_EQ(seen.size(), sent_before + (retried ? 2 : 1));
        EXPECT_EQ(seen.back().at("reply"), reply.text);
        if (retried) {
            EXPECT_EQ(seen[seen.size() - 2].at("body"), seen.back().at("body"));
            EXPECT_EQ(seen[seen.size() - 2].at("statusCode"), kSuccess);
        }
        const std::string body = seen.back().at("body");
        XmlDocPtr request = parse_request_xml(body);
        ASSERT_TRUE(request);
        // The expected InResponseTo defaults to the Id of the request actually recorded, read from
        // its body.
        const auto id = attribute(soap_body_element(request.get()), "Id");
        EXPECT_EQ(attribute(reply.response, "InResponseTo"), c.in_response_to.empty() ? id : c.in_response_to);
    }
}

TEST_F(SimTest, ARestartedSimulatorKeepsItsCertificates)
{
    const Reply submitted = request_certificate(m_work.path() / "k.pem");
    const std::string pki = submitted.text_of("PublicKeyIdentifier");
    const Reply before = get_certificate(pki);
    ASSERT_EQ(before.status(), kSuccess);
    // The CA file is read before the restart so the new process can be shown to reuse the same CA.
    const std::string ca_before = read_text(m_sim->ca_file());

    // The old SimProcess is destroyed before a new one is started on the same state directory.
    m_sim.reset();
    start();
    ASSERT_TRUE(m_sim->running());
    EXPECT_EQ(read_text(m_sim->ca_file()), ca_before);
    const Reply after = get_certificate(pki);
    ASSERT_EQ(after.status(), kSuccess);
    // The first X509Certificate, the issued leaf, must be the same certificate before and after
    // the restart.
    EXPECT_EQ(text_content(children_named(after.response, "X509Certificate")[0]),
              text_content(children_named(before.response, "X509Certificate")[0]));
}

} // namespace
} // namespace vellum::sim::testing
