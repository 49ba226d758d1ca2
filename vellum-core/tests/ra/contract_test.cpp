/*
 * Tests extract_contract, which lifts the Contract element out of a parsed reply and returns it as
 * a standalone XML string. The string is renamed into a requested prefix and namespace and
 * declares every namespace binding in scope from its ancestors. It comes back together with the
 * text of its DN child. The local extract helper parses a reply with the strict parse_response_xml
 * and passes the root's first grandchild, the response element, to extract_contract. Table-driven
 * cases pin exact serialisations for prefix clashes, prefixes bound again and default namespaces,
 * and each result is parsed again to show it stands alone. The later tests build replies shaped
 * like generateContract and generateRevocationContract answers and compare namespace-qualified
 * element names through standalone_names, so the check does not depend on prefixes.
 */
#include "ra/contract.h"

#include <libxml/parser.h>

#include <gtest/gtest.h>

#include "ra/xml_detail.h"
#include "ra/xml_ptr.h"

namespace vellum::core::ra {
namespace {

// The two namespaces a contract is renamed into; the expected strings splice these constants in
// rather than repeating the URIs.
const std::string core_ns = "urn:be:fgov:ehealth:certra:core:v2";
const std::string protocol_ns = "urn:be:fgov:ehealth:certra:protocol:v2";

// The response element is the root's first grandchild element: what is tested here is the
// contract and the namespaces in scope, whatever the envelope's.
Result<ContractDocument> extract(const std::string& text, const std::string& prefix, const std::string& ns)
{
    // A reply the strict reader refuses is returned as that reader's error before any element is
    // looked at.
    auto doc = parse_response_xml(text);
    if (!doc)
        return std::unexpected(doc.error());
    // Only the root's first element child is descended, so the Body must be the first element
    // under the envelope.
    const auto body = doc->root()->child_elements();
    // When the root has no element children, response reuses that empty list. Both a childless
    // root and a childless Body therefore reach the protocol error below.
    const auto response = body.empty() ? body : body.front().child_elements();
    if (response.empty())
        return std::unexpected(CoreError::protocol("the test reply has no response element"));
    // The response element is passed rather than the Contract, so finding the Contract child is
    // also under test, as the missing-Contract error case shows.
    return extract_contract(response.front(), *doc, prefix, ns);
}

TEST(ExtractContract, LiftsTheContractWithTheNamespacesItNeeds)
{
    // Each case gives the whole reply, the prefix and namespace the Contract is renamed into, the
    // exact expected serialisation and the expected DN text.
    struct Case {
        const char* name{};
        std::string reply{};
        std::string prefix{};
        std::string ns{};
        std::string contract{};
        std::string dn{};
    };
    // The envelope binds core to core_ns itself. In the first case the requested prefix therefore
    // needs no renaming, and the envelope's core declaration is not repeated on the output.
    const std::string env_open =
        R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:core=")" + core_ns +
        R"(" xmlns:x="urn:x"><soapenv:Body>)";
    const std::string env_close = "</soapenv:Body></soapenv:Envelope>";
    // In the first case the text node "text ", the comment and Contract's own attribute a="1" are
    // dropped. Element children keep their attributes and the spaces inside DN. The appended
    // declarations follow the target's: p from the nearest ancestor, then soapenv and x from the
    // envelope in their declaration order. The second case shows that an unprefixed Contract with
    // no namespace is still found and renamed. In the third, core is bound elsewhere, so the
    // counter gives core0. In the fourth, v20 is taken too, so the counter moves on to v21.
    const Case cases[] = {
        {.name = "ancestor prefixes added after the target declaration",
         .reply =
             env_open +
             R"(<p:GenerateContractResponse xmlns:p="urn:p"><p:Contract a="1">text <core:DN> CN=A </core:DN><x:Item y="2">i</x:Item><!-- c --></p:Contract></p:GenerateContractResponse>)" +
             env_close,
         .prefix = "core",
         .ns = core_ns,
         .contract =
             R"(<core:Contract xmlns:core=")" + core_ns +
             R"(" xmlns:p="urn:p" xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:x="urn:x"><core:DN> CN=A </core:DN><x:Item y="2">i</x:Item></core:Contract>)",
         .dn = " CN=A "},
        {.name = "prefix declared on a moved child is not added again",
         .reply = R"(<Envelope><Body><R><Contract><DN>d</DN><q:Z xmlns:q="urn:q"/></Contract></R></Body></Envelope>)",
         .prefix = "core",
         .ns = core_ns,
         .contract = R"(<core:Contract xmlns:core=")" + core_ns +
                     R"("><DN>d</DN><q:Z xmlns:q="urn:q"/></core:Contract>)",
         .dn = "d"},
        {.name = "target prefix bound elsewhere gives core0 and keeps the in-scope binding",
         .reply =
             R"(<Envelope xmlns:core="urn:other"><Body><R><Contract><core:DN>d</core:DN></Contract></R></Body></Envelope>)",
         .prefix = "core",
         .ns = core_ns,
         .contract = R"(<core0:Contract xmlns:core0=")" + core_ns +
                     R"(" xmlns:core="urn:other"><core:DN>d</core:DN></core0:Contract>)",
         .dn = "d"},
        {.name = "counter keeps going while the candidate clashes",
         .reply =
             R"(<Envelope xmlns:v2="urn:a" xmlns:v20="urn:b"><Body><R><Contract><DN>d</DN></Contract></R></Body></Envelope>)",
         .prefix = "v2",
         .ns = protocol_ns,
         .contract = R"(<v21:Contract xmlns:v21=")" + protocol_ns +
                     R"(" xmlns:v2="urn:a" xmlns:v20="urn:b"><DN>d</DN></v21:Contract>)",
         .dn = "d"},
        {.name = "a DN that reads like a declaration declares nothing",
         .reply =
             R"(<Envelope xmlns:x="urn:x"><Body><R><Contract><DN>xmlns:x="</DN><x:I/></Contract></R></Body></Envelope>)",
         .prefix = "core",
         .ns = core_ns,
         .contract = R"(<core:Contract xmlns:core=")" + core_ns +
                     R"(" xmlns:x="urn:x"><DN>xmlns:x="</DN><x:I/></core:Contract>)",
         .dn = R"(xmlns:x=")"},
        {.name = "a child binding an in-scope prefix again leaves its siblings the outer binding",
         .reply =
             R"(<Envelope xmlns:x="urn:x"><Body><R><Contract><DN>d</DN><x:A xmlns:x="urn:y"/><x:B/></Contract></R></Body></Envelope>)",
         .prefix = "core",
         .ns = core_ns,
         .contract = R"(<core:Contract xmlns:core=")" + core_ns +
                     R"(" xmlns:x="urn:x"><DN>d</DN><x:A xmlns:x="urn:y"/><x:B/></core:Contract>)",
         .dn = "d"},
        {.name = "default namespace in scope",
         .reply = R"(<Envelope xmlns="urn:d"><Body><R><Contract><DN>d</DN></Contract></R></Body></Envelope>)",
         .prefix = "v2",
         .ns = protocol_ns,
         .contract = R"(<v2:Contract xmlns:v2=")" + protocol_ns + R"(" xmlns="urn:d"><DN>d</DN></v2:Contract>)",
         .dn = "d"},

    };
    for (const auto& c : cases) {
        // Labels every failure below with the case name, since all cases share one test.
        SCOPED_TRACE(c.name);
        auto r = extract(c.reply, c.prefix, c.ns);
        // ASSERT_TRUE returns from the whole test body, so a failed extraction also skips the
        // remaining cases.
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->contract, c.contract);
        EXPECT_EQ(r->dn, c.dn);
        // It goes into a request again: one well-formed element, every prefix declared.
        auto again = parse_response_xml(r->contract);
        // The strict reader refuses an undeclared prefix, so this fails if any binding a child
        // uses was left out.
        EXPECT_TRUE(again) << again.error().message();
    }
}

TEST(ExtractContract, AnEmptyDnGivesAnEmptyDnText)
{
    // The DN child is required, so a contract always keeps at least that element.
    auto r = extract(R"(<Envelope xmlns:z="urn:z"><Body><R><Contract><DN/></Contract></R></Body></Envelope>)", "core",
                     core_ns);
    ASSERT_TRUE(r) << r.error().message();
    // z is declared on the output although no element uses it: bindings in scope are added whether
    // used or not. The empty DN stays self-closed.
    EXPECT_EQ(r->contract, R"(<core:Contract xmlns:core=")" + core_ns + R"(" xmlns:z="urn:z"><DN/></core:Contract>)");
    // An empty DN element yields an empty string, not an error.
    EXPECT_EQ(r->dn, "");
}

TEST(ExtractContract, MissingContractOrDnIsAProtocolError)
{
    // R has no Contract child at all.
    EXPECT_EQ(extract("<E><Body><R/></Body></E>", "core", core_ns).error().message(),
              "protocol error: response has no Contract element");
    // A Contract that has other children but no DN is refused all the same.
    EXPECT_EQ(extract("<E><Body><R><Contract><X/></Contract></R></Body></E>", "core", core_ns).error().message(),
              "protocol error: contract has no DN element");
}

TEST(ExtractContract, NamespaceNamesAreEscapedInTheAddition)
{
    // A namespace name with a quote is no URI: the reply reader refuses such a reply before any
    // contract is taken from it, so the document here is built by the lenient parse.
    const std::string reply = R"(<E xmlns:q="urn:a&quot;b"><Body><R><Contract><DN>d</DN></Contract></R></Body></E>)";
    // Confirms the strict reader turns this reply away, so the test has to go around it.
    ASSERT_FALSE(parse_response_xml(reply));
    auto parsed = detail::parse_recover(reply);
    ASSERT_TRUE(parsed);
    // XmlDocument takes over the raw document that parse_recover's holder releases.
    XmlDocument doc(parsed->release());
    // Walks straight to the response element without checks, relying on the fixed shape of the
    // reply above.
    const XmlElement response = doc.root()->child_elements().front().child_elements().front();
    auto r = extract_contract(response, doc, "core", core_ns);
    ASSERT_TRUE(r);
    // The quote in the namespace name is written back as &quot; inside the added declaration, so
    // the attribute value stays well formed.
    EXPECT_EQ(r->contract,
              R"(<core:Contract xmlns:core=")" + core_ns + R"(" xmlns:q="urn:a&quot;b"><DN>d</DN></core:Contract>)");
}

// Replies in the shapes eHealth publishes: the contracts of generateContract and
// generateRevocationContract (in the protocol namespace, DN, Signer and localised Text in the
// core namespace, the signer's names in commons), lifted out for the next request.

const std::string soap_ns = "http://schemas.xmlsoap.org/soap/envelope/";
const std::string commons_ns = "urn:be:fgov:ehealth:commons:core:v2";
// A realistic DN with commas and equals signs, checked to come back byte for byte.
const std::string dn = "CN=SSIN=85073003328,OU=eHealth-platform Belgium,OU=DOCTOR,OU=SSIN=85073003328,"
                       "O=Federal Government,C=BE";

// The reply as the service writes it: soapenv and common declared on the envelope, v2 and core
// on the response element.
std::string compact_reply(const std::string& response, const std::string& contract_children)
{
    // contract_children is inserted as is, so it may use the core and common prefixes bound on the
    // response element and the envelope. response names both the opening and the closing tag of
    // the response element.
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           "\n<soapenv:Envelope xmlns:soapenv=\"" +
           soap_ns + "\" xmlns:common=\"" + commons_ns + "\"><soapenv:Body><v2:" + response + " xmlns:v2=\"" +
           protocol_ns + "\" xmlns:core=\"" + core_ns +
           R"(" Id="_r1" InResponseTo="_q1" IssueInstant="2026-01-05T09:07:03.042Z"><common:Status>)"
           R"(<common:StatusCode Value="urn:be:fgov:ehealth:2.0:status:Success"/></common:Status><v2:Contract>)" +
           contract_children + "</v2:Contract></v2:" + response + "></soapenv:Body></soapenv:Envelope>\n";
}

// Two FirstName siblings in a row check that repeated children keep their order.
const std::string signer = R"(<core:Signer><common:Id Type="SSIN">85073003328</common:Id>)"
                           "<common:FirstName>Alice</common:FirstName><common:FirstName>B</common:FirstName>"
                           "<common:Name>Tester</common:Name></core:Signer>";
// Carries non-ASCII text, an &amp; entity, a literal double quote in content and an xml:lang on
// each Value. The expected string shows &amp; kept and the quote left unescaped.
const std::string text = "<core:Text><core:Value xml:lang=\"fr\">Je soussignée, Alice B Tester, demande un certificat "
                         "« eHealth » &amp; m’engage à protéger sa clé.</core:Value>"
                         "<core:Value xml:lang=\"nl\">Ondergetekende vraagt een certificaat \"eHealth\".</core:Value>"
                         "<core:Value xml:lang=\"de\">Die Unterzeichnete beantragt ein Zertifikat.</core:Value>"
                         "</core:Text>";

// "{namespace}name" of every element of a standalone XML text, in document order, with the
// xml:lang of those that carry one; nothing when the text is not namespace-well-formed XML.
std::optional<std::vector<std::string>> standalone_names(const std::string& xml)
{
    // Parses with libxml2 directly so that namespace well-formedness can be read from the parser
    // context.
    XmlParserCtxtPtr ctxt(xmlNewParserCtxt());
    // The options silence errors and warnings on stderr and forbid network access during the
    // parse.
    XmlDocPtr doc(xmlCtxtReadMemory(ctxt.get(), xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                    XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET));
    // libxml2 can return a document while recording a namespace error such as an undeclared
    // prefix, so nsWellFormed is checked as well as the result.
    if (!doc || !ctxt->wellFormed || !ctxt->nsWellFormed)
        return std::nullopt;
    std::vector<std::string> out;
    // A recursive lambda that takes itself as self. It walks siblings in order and descends into
    // each element's children, giving document order.
    const auto walk = [&](auto&& self, xmlNode* node) -> void {
        for (xmlNode* n = node; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE)
                continue;
            // An element with no namespace yields "{}name", which is what a dropped default
            // namespace would show.
            std::string name = "{" + std::string(n->ns ? reinterpret_cast<const char*>(n->ns->href) : "") + "}" +
                               reinterpret_cast<const char*>(n->name);
            // xmlNodeGetLang also returns an inherited xml:lang, so the suffix is limited to
            // children of an element named Text. XmlCharPtr frees the returned string.
            if (XmlCharPtr lang{xmlNodeGetLang(n)}; lang && n->parent && n->parent->type == XML_ELEMENT_NODE &&
                                                    xmlStrEqual(n->parent->name, BAD_CAST "Text"))
                name += "@" + std::string(reinterpret_cast<const char*>(lang.get()));
            out.push_back(std::move(name));
            self(self, n->children);
        }
    };
    // Starts from the root element, so the root is the first name in the list.
    walk(walk, xmlDocGetRootElement(doc.get()));
    return out;
}

// Expected names for the signer fragment in document order: Signer in core, its four children in
// commons.
const std::vector<std::string> signer_names = {
    "{" + core_ns + "}Signer",       "{" + commons_ns + "}Id",   "{" + commons_ns + "}FirstName",
    "{" + commons_ns + "}FirstName", "{" + commons_ns + "}Name",
};
// The languages appear in the order fr, nl, de, matching the Value elements of text.
const std::vector<std::string> text_names = {"{" + core_ns + "}Text", "{" + core_ns + "}Value@fr",
                                             "{" + core_ns + "}Value@nl", "{" + core_ns + "}Value@de"};

// Flattens the parts in the order given, which must match document order.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(PublishedContract, GenerateContractsContractIsCarriedBackWithItsPrefixesAndLanguages)
{
    // core is requested and already bound to core_ns on the response element, so the Contract
    // keeps the prefix core.
    auto r = extract(compact_reply("GenerateContractResponse", "<core:DN>" + dn + "</core:DN>" + signer + text), "core",
                     core_ns);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->dn, dn);
    // The prefixes of the children come from the response element and the envelope.
    EXPECT_EQ(r->contract, "<core:Contract xmlns:core=\"" + core_ns + "\" xmlns:v2=\"" + protocol_ns +
                               "\" xmlns:soapenv=\"" + soap_ns + "\" xmlns:common=\"" + commons_ns + "\"><core:DN>" +
                               dn + "</core:DN>" + signer +
                               "<core:Text><core:Value xml:lang=\"fr\">Je soussignée, Alice B Tester, demande un "
                               "certificat « eHealth » &amp; m’engage à protéger sa clé.</core:Value>"
                               "<core:Value xml:lang=\"nl\">Ondergetekende vraagt een certificaat \"eHealth\"."
                               "</core:Value><core:Value xml:lang=\"de\">Die Unterzeichnete beantragt ein Zertifikat."
                               "</core:Value></core:Text></core:Contract>");
    // Re-parsing alone proves namespaces and languages survived, whatever prefixes were used.
    EXPECT_EQ(standalone_names(r->contract),
              concat({{"{" + core_ns + "}Contract", "{" + core_ns + "}DN"}, signer_names, text_names}));
}

TEST(PublishedContract, RevocationContractStaysInTheProtocolNamespace)
{
    // Here the Contract stays in the protocol namespace under v2, so core becomes an added
    // ancestor binding.
    auto r = extract(compact_reply("GenerateRevocationContractResponse",
                                   "<core:DN>" + dn + "</core:DN>" + signer +
                                       "<core:RevocationReason>superseded</core:RevocationReason>" + text),
                     "v2", protocol_ns);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->dn, dn);
    // Only the opening tag is pinned exactly; the rest is covered by the name comparison below.
    EXPECT_TRUE(r->contract.starts_with("<v2:Contract xmlns:v2=\"" + protocol_ns + "\" xmlns:core=\"" + core_ns +
                                        "\" xmlns:soapenv=\"" + soap_ns + "\" xmlns:common=\"" + commons_ns +
                                        "\"><core:DN>"))
        << r->contract;
    // RevocationReason must sit between Signer and Text, in core.
    EXPECT_EQ(standalone_names(r->contract), concat({{"{" + protocol_ns + "}Contract", "{" + core_ns + "}DN"},
                                                     signer_names,
                                                     {"{" + core_ns + "}RevocationReason"},
                                                     text_names}));
}

TEST(PublishedContract, EveryWayOfDeclaringTheNamespacesGivesAStandaloneContract)
{
    struct Case {
        const char* name;
        std::string reply;
    };
    // Attributes the response element carries in most cases. The first case writes the status with
    // ns3 rather than using status.
    const std::string ids = R"( Id="_r1" InResponseTo="_q1" IssueInstant="2026-01-05T09:07:03.042Z")";
    // Uses the prefix c, which the third and fourth cases bind to commons on the envelope.
    const std::string status = R"(<c:Status><c:StatusCode Value="urn:be:fgov:ehealth:2.0:status:Success"/></c:Status>)";
    // The first case uses core as the default namespace with indentation, so unprefixed DN, Signer
    // and Text rely on a default binding that must be carried over. The second declares a default
    // namespace on each element itself. The third has a Value whose text looks like a declaration
    // of c. The fourth binds c again on DN while Signer's children use the envelope's c.
    const Case cases[] = {
        {"core as the default namespace, indented",
         "<S:Envelope xmlns:S=\"" + soap_ns + "\">\n  <S:Body>\n    <ns2:GenerateContractResponse xmlns=\"" + core_ns +
             "\" xmlns:ns2=\"" + protocol_ns + "\" xmlns:ns3=\"" + commons_ns + "\"" + ids +
             ">\n      <ns3:Status><ns3:StatusCode Value=\"urn:be:fgov:ehealth:2.0:status:Success\"/></ns3:Status>\n"
             "      <ns2:Contract>\n        <DN>" +
             dn +
             "</DN>\n        <Signer>\n          <ns3:Id Type=\"SSIN\">85073003328</ns3:Id>\n"
             "          <ns3:FirstName>Alice</ns3:FirstName>\n          <ns3:FirstName>B</ns3:FirstName>\n"
             "          <ns3:Name>Tester</ns3:Name>\n        </Signer>\n        <Text>\n"
             "          <Value xml:lang=\"fr\">t</Value>\n          <Value xml:lang=\"nl\">t</Value>\n"
             "          <Value xml:lang=\"de\">t</Value>\n        </Text>\n      </ns2:Contract>\n"
             "    </ns2:GenerateContractResponse>\n  </S:Body>\n</S:Envelope>\n"},
        {"each element declaring its own namespace",
         "<Envelope xmlns=\"" + soap_ns + "\"><Body><GenerateContractResponse xmlns=\"" + protocol_ns + "\"" + ids +
             "><Status xmlns=\"" + commons_ns +
             "\"><StatusCode Value=\"urn:be:fgov:ehealth:2.0:status:Success\"/></Status><Contract><DN xmlns=\"" +
             core_ns + "\">" + dn + "</DN><Signer xmlns=\"" + core_ns + "\"><Id xmlns=\"" + commons_ns +
             "\" Type=\"SSIN\">85073003328</Id><FirstName xmlns=\"" + commons_ns +
             "\">Alice</FirstName><FirstName xmlns=\"" + commons_ns + "\">B</FirstName><Name xmlns=\"" + commons_ns +
             "\">Tester</Name></Signer><Text xmlns=\"" + core_ns +
             "\"><Value xml:lang=\"fr\">t</Value><Value xml:lang=\"nl\">t</Value><Value xml:lang=\"de\">t</Value>"
             "</Text></Contract></GenerateContractResponse></Body></Envelope>"},
        {"a text quoting a namespace declaration",
         "<soapenv:Envelope xmlns:soapenv=\"" + soap_ns + "\" xmlns:c=\"" + commons_ns +
             "\"><soapenv:Body><v2:GenerateContractResponse xmlns:v2=\"" + protocol_ns + "\" xmlns:core=\"" + core_ns +
             "\"" + ids + ">" + status + "<v2:Contract><core:DN>" + dn +
             "</core:DN><core:Signer><c:Id Type=\"SSIN\">85073003328</c:Id><c:FirstName>Alice</c:FirstName>"
             "<c:FirstName>B</c:FirstName><c:Name>Tester</c:Name></core:Signer><core:Text>"
             "<core:Value xml:lang=\"fr\">Les noms sont sous xmlns:c=\"" +
             commons_ns +
             "\".</core:Value><core:Value xml:lang=\"nl\">t</core:Value><core:Value xml:lang=\"de\">t</core:Value>"
             "</core:Text></v2:Contract></v2:GenerateContractResponse></soapenv:Body></soapenv:Envelope>"},
        {"a prefix declared again on one child, used from above by another",
         "<soapenv:Envelope xmlns:soapenv=\"" + soap_ns + "\" xmlns:c=\"" + commons_ns +
             "\"><soapenv:Body><v2:GenerateContractResponse xmlns:v2=\"" + protocol_ns + "\" xmlns:core=\"" + core_ns +
             "\"" + ids + ">" + status + "<v2:Contract><core:DN xmlns:c=\"" + commons_ns + "\">" + dn +
             "</core:DN><core:Signer><c:Id Type=\"SSIN\">85073003328</c:Id><c:FirstName>Alice</c:FirstName>"
             "<c:FirstName>B</c:FirstName><c:Name>Tester</c:Name></core:Signer><core:Text>"
             "<core:Value xml:lang=\"fr\">t</core:Value><core:Value xml:lang=\"nl\">t</core:Value>"
             "<core:Value xml:lang=\"de\">t</core:Value></core:Text></v2:Contract></v2:GenerateContractResponse>"
             "</soapenv:Body></soapenv:Envelope>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // core is requested in every case, though in the first case no ancestor binds that prefix.
        auto r = extract(c.reply, "core", core_ns);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->dn, dn);
        // The exact text differs between cases, so only qualified names and languages are
        // compared; the contract is printed on failure.
        EXPECT_EQ(standalone_names(r->contract),
                  concat({{"{" + core_ns + "}Contract", "{" + core_ns + "}DN"}, signer_names, text_names}))
            << r->contract;
    }
}

} // namespace
} // namespace vellum::core::ra
