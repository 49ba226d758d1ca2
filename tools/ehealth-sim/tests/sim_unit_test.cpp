// The simulator's own parsing: DN texts, DN templates, strict Base64, scenario JSON and the
// consumption of injections, reply status texts.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dn.h"
#include "pki.h"
#include "replies.h"
#include "scenario.h"
#include "xml_read.h"

namespace vellum::sim {
namespace {

// Each case pairs a DN text with the attributes parse_dn_text must return, or nullopt where it
// must refuse the text. Accepted forms: quoted values that hold commas, spaces around a value
// trimmed while inner runs stay, backslash escapes including a hex pair (\42 gives the "B" of
// "BE"), a semicolon as a separator, a trailing comma ignored and an empty value kept. Refused
// forms: empty text, a missing '=' or type, '+' multi-values, '#' hex values, an unclosed quote
// and a dangling backslash.
TEST(DnText, ParsesTheFormsTheServiceWrites)
{
    struct Case {
        const char* text;
        std::optional<std::vector<DnAttribute>> expected;
    };
    const Case cases[] = {
        {"CN=SSIN=1,OU=eHealth-platform Belgium,C=BE",
         std::vector<DnAttribute>{{"CN", "SSIN=1"}, {"OU", "eHealth-platform Belgium"}, {"C", "BE"}}},
        {"CN=\"SSIN=1, TOOL\",O=Org", std::vector<DnAttribute>{{"CN", "SSIN=1, TOOL"}, {"O", "Org"}}},
        {"O=Big  Org  ,C=BE", std::vector<DnAttribute>{{"O", "Big  Org"}, {"C", "BE"}}},
        {"O=a\\,b;C=\\42E", std::vector<DnAttribute>{{"O", "a,b"}, {"C", "BE"}}},
        {"CN=a,", std::vector<DnAttribute>{{"CN", "a"}}},
        {"CN=,O=b", std::vector<DnAttribute>{{"CN", ""}, {"O", "b"}}},
        {"", std::nullopt},
        {"CN", std::nullopt},
        {"=a", std::nullopt},
        {"CN=a+OU=b", std::nullopt},
        {"CN=#04", std::nullopt},
        {"CN=\"open", std::nullopt},
        {"CN=a\\", std::nullopt},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags any failure with the input text, so the loop runs on and each failing
        // case names itself.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_dn_text(c.text), c.expected);
    }
}

// The third argument fills {firstNames} and the fourth fills {lastName}, as the expected text
// shows. The quote, plus and comma in the values come out backslash-escaped, but the template's
// own "SSIN=" and commas are left as they are.
TEST(DnText, TemplateValuesAreEscapedAndReadBack)
{
    const std::string dn = fill_dn_template("CN=SSIN={ssin},OU={lastName} {firstNames},C=BE", "123", "Jean, Marie",
                                            "O\"Neil+");
    EXPECT_EQ(dn, "CN=SSIN=123,OU=O\\\"Neil\\+ Jean\\, Marie,C=BE");
    const auto attrs = parse_dn_text(dn);
    ASSERT_TRUE(attrs);
    // Index 1 is the OU attribute, and parsing removes the escapes that filling added.
    EXPECT_EQ((*attrs)[1].second, "O\"Neil+ Jean, Marie");

    // The name built from the escaped DN must print back as exactly the same text, so the escaping
    // survives the round trip.
    auto name = name_from_dn_text(dn);
    ASSERT_TRUE(name);
    EXPECT_EQ(name_text(name->get()), dn);
}

// Whitespace and line breaks are skipped anywhere in the text. Padding must bring the length to a
// multiple of four, '=' may only end the text, and any character outside the alphabet is refused.
// Empty text decodes to no bytes rather than failing.
TEST(Base64, DecodingIsStrictAboutPaddingAndAlphabet)
{
    struct Case {
        const char* text;
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {"QUJD", Bytes{'A', 'B', 'C'}}, {"\n QUI=\r\n", Bytes{'A', 'B'}}, {"QQ==", Bytes{'A'}}, {"QQ", std::nullopt},
        {"QQ=A", std::nullopt},         {"Q*==", std::nullopt},           {"", Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_decode(c.text), c.expected);
    }
    // Encoding always pads, so the single byte 'A' gives two symbols plus "==".
    EXPECT_EQ(base64_encode(Bytes{'A'}), "QQ==");
}

TEST(ScenarioJson, SettingsMergeAndRefuseUnknownKeys)
{
    Scenario s;
    // apply_settings returns nullopt on success and the error text otherwise. Keys are merged into
    // the current settings, and deliverAfter keeps its default of 0.
    EXPECT_FALSE(s.apply_settings({{"manualValidation", true}, {"versionText", "2023.2.0"}}));
    EXPECT_TRUE(s.settings.manual_validation);
    EXPECT_EQ(s.settings.version_text, "2023.2.0");
    EXPECT_EQ(s.settings.deliver_after, 0);

    struct Case {
        nlohmann::json settings;
        const char* error;
    };
    // Each bad update is reported in its own words: an unknown key, a wrong JSON type, a negative
    // count, or an HTTP status outside 100 to 599.
    const Case bad[] = {
        {{{"nope", 1}}, "unknown setting \"nope\""},
        {{{"deliverAfter", "two"}}, "\"deliverAfter\" has the wrong type"},
        {{{"deliverAfter", -1}}, "\"deliverAfter\" must not be negative"},
        {{{"versionHttpStatus", 42}}, "\"versionHttpStatus\" must lie between 100 and 599"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.settings.dump());
        // The version text set by the first call must survive each refused update.
        EXPECT_EQ(s.apply_settings(c.settings), std::optional<std::string>(c.error));
    }
    // A refused update changes nothing.
    EXPECT_EQ(s.settings.version_text, "2023.2.0");
}

// parse_injection returns nullopt for a valid object and otherwise the first problem found.
// "operation" is always required, and the kind decides which variants and extra keys are allowed.
// times -1 is accepted, and statusCode may be a string or null but not a number. A missing
// element_text variant is reported as the empty name.
TEST(ScenarioJson, InjectionsAreCheckedWhole)
{
    struct Case {
        nlohmann::json injection;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {{{"operation", "getCertificate"}, {"kind", "status"}}, std::nullopt},
        {{{"operation", "startETKRegistration"}, {"kind", "bad_challenge"}, {"variant", "too_short"}}, std::nullopt},
        {{{"kind", "status"}}, "an injection needs \"operation\""},
        {{{"operation", "x"}, {"kind", "explode"}}, "unknown injection kind \"explode\""},
        {{{"operation", "x"}, {"kind", "http"}}, "an http injection needs \"httpStatus\""},
        {{{"operation", "x"}, {"kind", "bad_etk"}, {"variant", "odd"}}, "unknown bad_etk variant \"odd\""},
        {{{"operation", "x"}, {"kind", "fault"}, {"colour", "red"}}, "unknown injection key \"colour\""},
        {{{"operation", "x"}, {"kind", "truncate"}, {"elements", {"A"}}, {"keep", 3}}, std::nullopt},
        {{{"operation", "x"}, {"kind", "truncate"}, {"variant", "half"}}, "unknown truncate variant \"half\""},
        {{{"operation", "x"}, {"kind", "delay"}, {"seconds", -1}}, "\"seconds\" and \"keep\" must not be negative"},
        {{{"operation", "x"}, {"kind", "element_text"}}, "unknown element_text variant \"\""},
        {{{"operation", "x"}, {"kind", "hang_up"}}, std::nullopt},
        {{{"operation", "startETKRegistration"}, {"kind", "second_etk_refused"}, {"times", -1}}, std::nullopt},
        {{{"operation", "x"}, {"kind", "status_after_acting"}, {"statusCode", nullptr}, {"inResponseTo", "_1"}},
         std::nullopt},
        {{{"operation", "x"}, {"kind", "status"}, {"statusCodeNamespace", "urn:other"}}, std::nullopt},
        {{{"operation", "x"}, {"kind", "status"}, {"statusCode", 3}}, "\"statusCode\" must be a string or null"},
        {{{"operation", "x"}, {"kind", "retried"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.injection.dump());
        // Each case parses into a fresh Injection.
        Injection i;
        EXPECT_EQ(parse_injection(c.injection, i), c.error);
    }
    // An array with one bad entry adds nothing.
    Scenario s;
    // The second entry lacks "operation", so add_injections returns an error. The valid first
    // entry is dropped as well.
    EXPECT_TRUE(
        s.add_injections(nlohmann::json::array({{{"operation", "a"}, {"kind", "fault"}}, {{"kind", "fault"}}})));
    EXPECT_TRUE(s.injections.empty());
}

TEST(ScenarioJson, InjectionsAreConsumedInOrderAfterTheirDelay)
{
    Scenario s;
    // Trace of the calls below. The getCertificate fault has after 1, so the first take skips it,
    // the second returns it, and the third no longer sees it. The "*" warnings with times -1 match
    // every operation and never run out. The revoke status is returned twice. Results keep the
    // order in which the injections were added, and only the endless wildcard remains at the end.
    ASSERT_FALSE(s.add_injections(nlohmann::json::array({
        {{"operation", "getCertificate"}, {"kind", "fault"}, {"after", 1}},
        {{"operation", "*"}, {"kind", "warnings"}, {"times", -1}},
        {{"operation", "revoke"}, {"kind", "status"}, {"times", 2}},
    })));
    // Collects the kind of each injection that one take call returns, in the order returned.
    const auto kinds = [&](const std::string& op) {
        std::vector<std::string> out;
        for (const auto& i : s.take(op))
            out.push_back(i.kind);
        return out;
    };
    EXPECT_EQ(kinds("getCertificate"), (std::vector<std::string>{"warnings"}));
    EXPECT_EQ(kinds("getCertificate"), (std::vector<std::string>{"fault", "warnings"}));
    EXPECT_EQ(kinds("getCertificate"), (std::vector<std::string>{"warnings"}));
    EXPECT_EQ(kinds("revoke"), (std::vector<std::string>{"warnings", "status"}));
    EXPECT_EQ(kinds("revoke"), (std::vector<std::string>{"warnings", "status"}));
    EXPECT_EQ(kinds("revoke"), (std::vector<std::string>{"warnings"}));
    EXPECT_EQ(s.injections.size(), 1u);
}

TEST(Replies, StatusDetailsStandAsGrandchildrenOfStatusDetail)
{
    // Error A carries one parameter n=v and error B carries none. The reply must wrap both errors
    // in a single group element under StatusDetail.
    Status status{"urn:x:Requester", "m", {{"A", "x", {{"n", "v"}}}, {"B", "y", {}}}};
    // The extra fragment is inserted as markup, so its &lt; entity reads back as "<".
    const std::string reply = soap_reply(false, "GetCertificateResponse", "_1", status, "<v2:Extra>&lt;</v2:Extra>");
    XmlDocPtr doc = parse_request_xml(reply);
    ASSERT_TRUE(doc);
    xmlNode* response = soap_body_element(doc.get());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(namespace_uri(response), kCertRaNs);
    EXPECT_EQ(attribute(response, "InResponseTo"), "_1");
    const xmlNode* st = first_child(response, "Status");
    EXPECT_EQ(namespace_uri(st), kCommonsNs);
    EXPECT_EQ(attribute(first_child(st, "StatusCode"), "Value"), "urn:x:Requester");
    EXPECT_EQ(child_text(st, "StatusMessage"), "m");
    const auto groups = child_elements(first_child(st, "StatusDetail"));
    ASSERT_EQ(groups.size(), 1u);
    const auto errors = children_named(groups[0], "Error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(child_text(errors[0], "Code"), "A");
    EXPECT_EQ(child_text(first_child(errors[0], "Parameters"), "Value"), "v");
    EXPECT_EQ(child_text(response, "Extra"), "<");

    // without_elements removes the named elements together with their content, and the trimmed
    // text must still parse.
    const std::string trimmed = without_elements(reply, {"StatusDetail", "Extra"});
    XmlDocPtr doc2 = parse_request_xml(trimmed);
    xmlNode* r2 = soap_body_element(doc2.get());
    EXPECT_EQ(first_child(first_child(r2, "Status"), "StatusDetail"), nullptr);
    EXPECT_EQ(first_child(r2, "Extra"), nullptr);
}

TEST(Replies, AStatusCodeMayBeLeftOutOrStandInAnotherNamespace)
{
    // Renders the StatusCode as "{namespace}value", or as an empty string when the reply has no
    // StatusCode.
    const auto code_of = [](const Status& status) {
        const std::string reply = soap_reply(false, "GenerateCertificateResponse", "_1", status, "");
        XmlDocPtr doc = parse_request_xml(reply);
        EXPECT_TRUE(doc) << reply;
        const xmlNode* code = first_child(first_child(soap_body_element(doc.get()), "Status"), "StatusCode");
        return code != nullptr ? "{" + namespace_uri(code) + "}" + attribute(code, "Value").value_or("") : "";
    };
    // A default Status gives the success code in the commons namespace; "{{" is fmt's literal
    // brace. A null code leaves StatusCode out, and code_namespace moves the code into another
    // namespace.
    EXPECT_EQ(code_of({}), fmt::format("{{{}}}{}", kCommonsNs, kSuccess));
    EXPECT_EQ(code_of({.code = std::nullopt, .message = "m"}), "");
    EXPECT_EQ(code_of({.code = "urn:x:Requester", .code_namespace = "urn:other"}), "{urn:other}urn:x:Requester");
}

TEST(Replies, ElementTextSpanFindsTheFirstElementOfTheName)
{
    const std::string reply = "<a:R><a:PublicKeyIdentifiers>x</a:PublicKeyIdentifiers><b:Empty/>"
                              "<b:PublicKeyIdentifier attr=\"1\">ABC</b:PublicKeyIdentifier>"
                              "<PublicKeyIdentifier>DEF</PublicKeyIdentifier></a:R>";
    // The local name must match exactly, whatever the prefix or attributes. PublicKeyIdentifiers
    // is passed over, the first match gives "ABC", and the later unprefixed one is ignored.
    const auto span = element_text_span(reply, "PublicKeyIdentifier");
    ASSERT_TRUE(span);
    // The span holds the begin and end offsets of the text, so its length is second minus first.
    EXPECT_EQ(reply.substr(span->first, span->second - span->first), "ABC");
    // A self-closed element has no text and so yields no span.
    EXPECT_FALSE(element_text_span(reply, "Empty"));
    EXPECT_FALSE(element_text_span(reply, "Missing"));
}

TEST(Replies, FaultLeavesOutMissingChildren)
{
    // With no code given, faultcode is left out entirely, while the given string becomes
    // faultstring.
    XmlDocPtr doc = parse_request_xml(fault_reply(std::nullopt, std::string("why")));
    xmlNode* fault = soap_body_element(doc.get());
    EXPECT_EQ(local_name(fault), "Fault");
    EXPECT_EQ(first_child(fault, "faultcode"), nullptr);
    EXPECT_EQ(child_text(fault, "faultstring"), "why");
}

} // namespace
} // namespace vellum::sim
