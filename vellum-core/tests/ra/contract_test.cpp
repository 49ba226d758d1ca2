#include "ra/contract.h"

#include <gtest/gtest.h>

#include "ra/xml_detail.h"

namespace vellum::core::ra {
namespace {

const std::string core_ns = "urn:be:fgov:ehealth:certra:core:v2";
const std::string protocol_ns = "urn:be:fgov:ehealth:certra:protocol:v2";

// The response element is the root's first grandchild element: what is tested here is the
// contract and the namespaces in scope, whatever the envelope's.
Result<ContractDocument> extract(const std::string& text, const std::string& prefix, const std::string& ns)
{
    auto doc = parse_response_xml(text);
    if (!doc)
        return std::unexpected(doc.error());
    const auto body = doc->root()->child_elements();
    const auto response = body.empty() ? body : body.front().child_elements();
    if (response.empty())
        return std::unexpected(CoreError::protocol("the test reply has no response element"));
    return extract_contract(response.front(), *doc, prefix, ns);
}

TEST(ExtractContract, LiftsTheContractWithTheNamespacesItNeeds)
{
    struct Case {
        const char* name;
        std::string reply;
        std::string prefix;
        std::string ns;
        std::string contract;
        std::string dn;
    };
    const std::string env_open =
        R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:core=")" + core_ns +
        R"(" xmlns:x="urn:x"><soapenv:Body>)";
    const std::string env_close = "</soapenv:Body></soapenv:Envelope>";
    const Case cases[] = {
        {"ancestor prefixes added after the target declaration",
         env_open +
             R"(<p:GenerateContractResponse xmlns:p="urn:p"><p:Contract a="1">text <core:DN> CN=A </core:DN><x:Item y="2">i</x:Item><!-- c --></p:Contract></p:GenerateContractResponse>)" +
             env_close,
         "core", core_ns,
         R"(<core:Contract xmlns:core=")" + core_ns +
             R"(" xmlns:p="urn:p" xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:x="urn:x"><core:DN> CN=A </core:DN><x:Item y="2">i</x:Item></core:Contract>)",
         " CN=A "},
        {"prefix declared on a moved child is not added again",
         R"(<Envelope><Body><R><Contract><DN>d</DN><q:Z xmlns:q="urn:q"/></Contract></R></Body></Envelope>)", "core",
         core_ns, R"(<core:Contract xmlns:core=")" + core_ns + R"("><DN>d</DN><q:Z xmlns:q="urn:q"/></core:Contract>)",
         "d"},
        {"target prefix bound elsewhere gives core0 and keeps the in-scope binding",
         R"(<Envelope xmlns:core="urn:other"><Body><R><Contract><core:DN>d</core:DN></Contract></R></Body></Envelope>)",
         "core", core_ns,
         R"(<core0:Contract xmlns:core0=")" + core_ns +
             R"(" xmlns:core="urn:other"><core:DN>d</core:DN></core0:Contract>)",
         "d"},
        {"counter keeps going while the candidate clashes",
         R"(<Envelope xmlns:v2="urn:a" xmlns:v20="urn:b"><Body><R><Contract><DN>d</DN></Contract></R></Body></Envelope>)",
         "v2", protocol_ns,
         R"(<v21:Contract xmlns:v21=")" + protocol_ns +
             R"(" xmlns:v2="urn:a" xmlns:v20="urn:b"><DN>d</DN></v21:Contract>)",
         "d"},
        {"a DN that reads like a declaration declares nothing",
         R"(<Envelope xmlns:x="urn:x"><Body><R><Contract><DN>xmlns:x="</DN><x:I/></Contract></R></Body></Envelope>)",
         "core", core_ns,
         R"(<core:Contract xmlns:core=")" + core_ns + R"(" xmlns:x="urn:x"><DN>xmlns:x="</DN><x:I/></core:Contract>)",
         R"(xmlns:x=")"},
        {"a child binding an in-scope prefix again leaves its siblings the outer binding",
         R"(<Envelope xmlns:x="urn:x"><Body><R><Contract><DN>d</DN><x:A xmlns:x="urn:y"/><x:B/></Contract></R></Body></Envelope>)",
         "core", core_ns,
         R"(<core:Contract xmlns:core=")" + core_ns +
             R"(" xmlns:x="urn:x"><DN>d</DN><x:A xmlns:x="urn:y"/><x:B/></core:Contract>)",
         "d"},
        {"default namespace in scope",
         R"(<Envelope xmlns="urn:d"><Body><R><Contract><DN>d</DN></Contract></R></Body></Envelope>)", "v2", protocol_ns,
         R"(<v2:Contract xmlns:v2=")" + protocol_ns + R"(" xmlns="urn:d"><DN>d</DN></v2:Contract>)", "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = extract(c.reply, c.prefix, c.ns);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->contract, c.contract);
        EXPECT_EQ(r->dn, c.dn);
        // It goes into a request again: one well-formed element, every prefix declared.
        auto again = parse_response_xml(r->contract);
        EXPECT_TRUE(again) << again.error().message();
    }
}

TEST(ExtractContract, AnEmptyDnGivesAnEmptyDnText)
{
    // The DN child is required, so a contract always keeps at least that element.
    auto r = extract(R"(<Envelope xmlns:z="urn:z"><Body><R><Contract><DN/></Contract></R></Body></Envelope>)", "core",
                     core_ns);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->contract, R"(<core:Contract xmlns:core=")" + core_ns + R"(" xmlns:z="urn:z"><DN/></core:Contract>)");
    EXPECT_EQ(r->dn, "");
}

TEST(ExtractContract, MissingContractOrDnIsAProtocolError)
{
    EXPECT_EQ(extract("<E><Body><R/></Body></E>", "core", core_ns).error().message(),
              "protocol error: response has no Contract element");
    EXPECT_EQ(extract("<E><Body><R><Contract><X/></Contract></R></Body></E>", "core", core_ns).error().message(),
              "protocol error: contract has no DN element");
}

TEST(ExtractContract, NamespaceNamesAreEscapedInTheAddition)
{
    // A namespace name with a quote is no URI: the reply reader refuses such a reply before any
    // contract is taken from it, so the document here is built by the lenient parse.
    const std::string reply = R"(<E xmlns:q="urn:a&quot;b"><Body><R><Contract><DN>d</DN></Contract></R></Body></E>)";
    ASSERT_FALSE(parse_response_xml(reply));
    auto parsed = detail::parse_recover(reply);
    ASSERT_TRUE(parsed);
    XmlDocument doc(parsed->release());
    const XmlElement response = doc.root()->child_elements().front().child_elements().front();
    auto r = extract_contract(response, doc, "core", core_ns);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->contract,
              R"(<core:Contract xmlns:core=")" + core_ns + R"(" xmlns:q="urn:a&quot;b"><DN>d</DN></core:Contract>)");
}

} // namespace
} // namespace vellum::core::ra
