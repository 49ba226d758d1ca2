/*
 * Tests for reading a registration-service reply, step by step: detail::reply_text turns the body
 * bytes into UTF-8 text, parse_response_xml parses that text, parse_soap_body finds the one
 * element in the SOAP Body, and check_status reads its commons Status. read_checked_reply bundles
 * these steps and exposes the element as `response`; the tests show it fails with the same error
 * as parse_response_xml. Later tests read the Status detail into warnings, read CertificateInfo
 * fields, and check the require_ and decode_ helpers. Most tests run a table of cases under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "ra/reply.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ra/certra.h"
#include "ra/etkra.h"
#include "ra/reply_text.h"
#include "ra/transport.h"
#include "reply_shapes.h"

namespace vellum::core::ra {
namespace {

// Wraps `body` in a SOAP 1.1 Envelope and Body under the prefix s, with no Header, so each case
// writes only the response element.
std::string envelope(const std::string& body)
{
    return R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)" + body +
           "</s:Body></s:Envelope>";
}

// The tests build their namespaces from these constants, and the cases swap prefixes freely,
// because the code under test matches by namespace and local name, not by prefix.
const std::string soap_ns = "http://schemas.xmlsoap.org/soap/envelope/";
const std::string commons_ns = "urn:be:fgov:ehealth:commons:core:v2";

// A Status as eHealth writes it: it and its StatusCode in the commons namespace, the rest by
// local name.
std::string status(const std::string& code, const std::string& rest = "")
{
    // Declares the c prefix on the Status itself, so the result can go inside any response
    // element. `rest` lands after the StatusCode, inside the Status; the "two StatusCodes" case
    // uses it to add a second StatusCode.
    return R"(<c:Status xmlns:c=")" + commons_ns + R"("><c:StatusCode Value=")" + code + R"("/>)" + rest +
           "</c:Status>";
}

// Only this exact string passes check_status; the "trailing blank" case shows one extra space
// turns it into a status error.
const std::string success = "urn:be:fgov:ehealth:2.0:status:Success";

// A case ends at parse_response_xml only if its text does not parse; of these cases only the empty
// text does. Every other case reaches parse_soap_body, which checks the Envelope's namespace, then
// finds exactly one SOAP Body and one element in it.
TEST(ParseSoapBody, FindsTheResponseElementOrSaysWhatIsMissing)
{
    struct Case {
        const char* name;
        std::string text;
        std::string error; // empty: success, response element named "R"
    };
    // The SOAP namespace declaration as attribute text, spliced into hand-written Envelope start
    // tags so that cases can add a Header, foreign elements or a second Body.
    const std::string soap = R"( xmlns:s=")" + soap_ns + R"(")";
    // Together the cases show the Body is looked for only among the root's direct children, by
    // namespace and local name. A foreign Body is skipped. Text and comments inside the Body are
    // not elements, so they neither count as the response nor as a second element. A SOAP 1.2
    // namespace is treated like any other foreign one.
    const Case cases[] = {
        {"prefixed body", envelope("<R/>"), ""},
        {"unprefixed body", R"(<Envelope xmlns=")" + soap_ns + R"("><Body><R/></Body></Envelope>)", ""},
        {"text and comments before the response element",
         "<s:Envelope" + soap + R"(><s:Header/><s:Body>text<!-- c --><x:R xmlns:x="urn:x"/></s:Body></s:Envelope>)",
         ""},
        {"a Body of another namespace before the SOAP Body",
         "<s:Envelope" + soap + R"(><x:Body xmlns:x="urn:x"><Other/></x:Body><s:Body><R/></s:Body></s:Envelope>)", ""},
        {"not parseable", "", "protocol error: cannot parse SOAP response: Got a Null pointer"},
        {"no Body", "<s:Envelope" + soap + "><s:Header/></s:Envelope>", "protocol error: SOAP response has no Body"},
        {"empty Body", "<s:Envelope" + soap + "><s:Body> text </s:Body></s:Envelope>",
         "protocol error: SOAP Body is empty"},
        {"Body not a child of the root", "<s:Envelope" + soap + "><X><s:Body><R/></s:Body></X></s:Envelope>",
         "protocol error: SOAP response has no Body"},
        {"Body in another namespace", "<s:Envelope" + soap + R"(><x:Body xmlns:x="urn:x"><R/></x:Body></s:Envelope>)",
         "protocol error: SOAP response has no Body"},
        {"Body without namespace", "<s:Envelope" + soap + "><Body><R/></Body></s:Envelope>",
         "protocol error: SOAP response has no Body"},
        {"two elements in the Body", "<s:Envelope" + soap + "><s:Body><R/><!-- c --><Other/></s:Body></s:Envelope>",
         "protocol error: SOAP Body has more than one element"},
        {"two Bodies", "<s:Envelope" + soap + "><s:Body><R/></s:Body><s:Body><Other/></s:Body></s:Envelope>",
         "protocol error: SOAP response has more than one Body"},
        {"Envelope in another namespace", R"(<e:Envelope xmlns:e="urn:other"><e:Body><R/></e:Body></e:Envelope>)",
         "protocol error: SOAP response has no Envelope"},
        {"Envelope without namespace", "<Envelope><Body><R/></Body></Envelope>",
         "protocol error: SOAP response has no Envelope"},
        {"SOAP 1.2 Envelope",
         R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope"><e:Body><R/></e:Body></e:Envelope>)",
         "protocol error: SOAP response has no Envelope"},
        {"root of another name", "<s:Fault" + soap + "><s:Body><R/></s:Body></s:Fault>",
         "protocol error: SOAP response has no Envelope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = parse_response_xml(c.text);
        // A success case that fails to parse also fails here, since its error is empty and the
        // parser's message is not.
        if (!doc) {
            EXPECT_EQ(doc.error().message(), c.error);
            continue;
        }
        auto r = parse_soap_body(*doc);
        // An empty error means the case must succeed; the response element is then checked by
        // local name only, so the prefixed x:R case also passes.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->local_name(), "R");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// Nothing is read from a reply that is not well-formed: the parser's first error is the text.
TEST(ParseResponseXml, RefusesEveryReplyThatIsNotWellFormed)
{
    // A complete success reply; the cut cases below take prefixes of it at the positions found by
    // find, so each cut lands at a known place in the markup.
    const std::string whole = envelope("<R>" + status(success) + "<PublicKeyIdentifier>K</PublicKeyIdentifier></R>");
    struct Case {
        const char* name;
        std::string text;
        std::string error; // empty: parsed
    };
    const Case cases[] = {
        {"whole", whole, ""},
        {"whole with a declaration, a comment and blanks after it",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + whole + "\n<!-- end -->\r\n ", ""},
        {"cut inside the status", whole.substr(0, whole.find("/></c:Status>")),
         "not well-formed XML (line 1: attributes construct error)"},
        {"cut after the status", whole.substr(0, whole.find("<PublicKeyIdentifier>")),
         "not well-formed XML (line 1: Premature end of data in tag R line 1)"},
        {"cut before the end of the root", whole.substr(0, whole.size() - 1),
         "not well-formed XML (line 1: expected '>')"},
        {"text after the root", whole + "garbage",
         "not well-formed XML (line 1: Extra content at the end of the document)"},
        {"a second root", whole + whole, "not well-formed XML (line 1: Extra content at the end of the document)"},
        {"a NUL byte after the root", whole + std::string(1, '\0'),
         "not well-formed XML (line 1: Char 0x0 out of allowed range)"},
        {"a NUL byte and more after the root", whole + "\n" + std::string(1, '\0') + whole,
         "not well-formed XML (line 2: Char 0x0 out of allowed range)"},
        {"a NUL byte inside",
         envelope("<R>" + status(success) + "<PublicKeyIdentifier>K" + std::string(1, '\0') +
                  "</PublicKeyIdentifier></R>"),
         "not well-formed XML (line 1: Char 0x0 out of allowed range)"},
        {"an end tag that does not match", envelope("<R>" + status(success) + "<PublicKeyIdentifier>K</Other></R>"),
         "not well-formed XML (line 1: Opening and ending tag mismatch: PublicKeyIdentifier line 1 and Other)"},
        {"an undeclared prefix",
         envelope("<R>" + status(success) + "<u:PublicKeyIdentifier>K</u:PublicKeyIdentifier></R>"),
         "not well-formed XML (line 1: Namespace prefix u on PublicKeyIdentifier is not defined)"},
        {"an undefined entity", envelope("<R>" + status(success) + "&nope;</R>"),
         "not well-formed XML (line 1: Entity 'nope' not defined)"},
        {"a namespace name that is not a URI", envelope(R"(<R xmlns:q="urn:a&quot;b">)" + status(success) + "</R>"),
         "not well-formed XML (line 1: xmlns:q: 'urn:a\"b' is not a valid URI)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = parse_response_xml(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(doc) << doc.error().message();
            continue;
        }
        // Every refusal is a protocol error whose message is the fixed prefix followed by the
        // case's parser text.
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().kind(), CoreErrorKind::protocol);
        EXPECT_EQ(doc.error().message(), "protocol error: cannot parse SOAP response: " + c.error);
        // The operations read their replies only through this parse.
        auto checked = read_checked_reply(c.text);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), doc.error());
    }
}

// The transport hands over the body decoded as UTF-8; a declaration naming another encoding no
// longer describes that text.
TEST(ParseResponseXml, ReadsTheTextAsUtf8WhateverEncodingItsDeclarationNames)
{
    // A DN holding multi-byte UTF-8 sequences. Any single-byte or UTF-16 reading of these bytes
    // would change the text, so an equal result shows the declaration was not applied.
    const std::string dn = "CN=Andr\xC3\xA9 M\xC3\xBCller \xE2\x82\xAC";
    const std::string body = envelope("<R>" + status(success) + "<DN>" + dn + "</DN></R>");
    // The list mixes spellings of UTF-8 with single-byte encodings and UTF-16. Each must leave
    // both the DN and the fault string unchanged.
    for (const char* declared : {"UTF-8", "utf-8", "ISO-8859-1", "latin1", "windows-1252", "US-ASCII", "UTF-16"}) {
        SCOPED_TRACE(declared);
        const std::string text = std::string("<?xml version=\"1.0\" encoding=\"") + declared + "\"?>\n" + body;
        auto reply = read_checked_reply(text);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(child_text(reply->response, "DN"), std::optional<std::string>(dn));
        // detail::soap_fault gets the same declared text. Its message is "SOAP fault", then the
        // faultcode, then the faultstring after a colon.
        const auto fault = detail::soap_fault(
            std::string("<?xml version=\"1.0\" encoding=\"") + declared + "\"?>" +
            envelope("<s:Fault><faultcode>s:Server</faultcode><faultstring>" + dn + "</faultstring></s:Fault>"));
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->message(), "protocol error: SOAP fault s:Server: " + dn);
    }
}

// What a body says of its encoding, as the transport reads it: its byte order mark first, then
// a declaration that its own encoding reads as written, else UTF-8.
TEST(ReplyText, TheMarkThenADeclarationThatReadsAsWrittenElseUtf8)
{
    // The expected `text` of each case is what detail::reply_text must hand over: either the body
    // unchanged, or the same content converted to UTF-8.
    const std::string body = envelope("<R>" + status(success) + "<DN>CN=Andr\xC3\xA9</DN></R>");
    // Ends the declaration with a newline, so in converted cases the declaration stays part of the
    // expected text.
    const auto declared = [](const std::string& name) { return "<?xml version=\"1.0\" encoding=\"" + name + "\"?>\n"; };
    struct Case {
        const char* name;
        std::string body;
        std::string text;
    };
    // The UTF-8 mark wins over the ISO-8859-1 declaration, and the mark stays in the text.
    // Declarations in shapes that are not read as written pass through untouched: UTF-16 or EBCDIC
    // names in ASCII bytes, encoding before version, or an unusual name. Only the single-quoted
    // ISO-8859-1 case converts, turning its one Latin-1 byte into two UTF-8 bytes. UTF-16 without
    // a mark is found from its own bytes. UTF-32 with a mark is converted, and the mark dropped.
    const Case cases[] = {
        {"UTF-8's mark before a declaration of ISO-8859-1", "\xEF\xBB\xBF" + declared("ISO-8859-1") + body,
         "\xEF\xBB\xBF" + declared("ISO-8859-1") + body},
        {"UTF-16 named in single bytes", declared("UTF-16") + body, declared("UTF-16") + body},
        {"EBCDIC named in ASCII", declared("IBM037") + body, declared("IBM037") + body},
        {"the encoding before the version", "<?xml encoding=\"ISO-8859-1\" version=\"1.0\"?>" + body,
         "<?xml encoding=\"ISO-8859-1\" version=\"1.0\"?>" + body},
        {"a name of another shape", declared("latin1//TRANSLIT") + body, declared("latin1//TRANSLIT") + body},
        {"ISO-8859-1 in single quotes", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>",
         "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xC3\xA9</a>"},
        {"UTF-16 big-endian without a mark", test::code_units(declared("UTF-16") + body, 2, true),
         declared("UTF-16") + body},
        {"UTF-32 little-endian with its mark", std::string("\xFF\xFE\0\0", 4) + test::code_units(body, 4, false), body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The default size bound is large enough for every case, and a successful read must carry
        // no fault.
        const auto read = detail::reply_text(c.body, RaSettings{}.max_reply_size);
        EXPECT_FALSE(read.fault) << *read.fault;
        EXPECT_EQ(read.text, c.text);
    }
}

// The bounds and the refusal of a document type hold for what the parser reads: the text in
// UTF-8, whatever the bytes on the wire.
TEST(ReplyText, TheByteScanSeesTheTextThatIsParsed)
{
    // 33 attributes, one over the 32 per element that the refusal message names, so the bound
    // trips only if it counts attributes in the decoded text.
    const std::string attributes = test::repeated(33, [](std::size_t i) { return fmt::format(" a{}=\"\"", i); });
    struct Case {
        const char* name;
        std::string body;
        std::string refusal;
    };
    const Case cases[] = {
        {"attributes in UTF-16", "\xFF\xFE" + test::code_units(envelope("<R" + attributes + "/>"), 2, false),
         "more than 32 attributes on an element (line 1)"},
        {"a document type in UTF-16", "\xFE\xFF" + test::code_units("<!DOCTYPE a>\n" + envelope("<R/>"), 2, true),
         "document type declaration not allowed (line 1)"},
        {"a document type in UTF-7, its markup written in base64",
         "<?xml version=\"1.0\" encoding=\"UTF-7\"?>\n+ADw-!DOCTYPE a+AD4-" + envelope("<R/>"),
         "document type declaration not allowed (line 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = detail::reply_text(c.body, RaSettings{}.max_reply_size);
        // reply_text itself must not refuse; the refusal must come from read_checked_reply on the
        // converted text.
        ASSERT_FALSE(read.fault) << *read.fault;
        auto reply = read_checked_reply(read.text);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), "protocol error: cannot parse SOAP response: " + c.refusal);
    }
}

TEST(CheckStatus, SucceedsOnlyOnTheExactSuccessUrnAndBuildsTheStatusError)
{
    // Details are read from the Error and Errors grandchildren of StatusDetail, through a wrapper.
    // The Other wrapper's Code N is not read, and an Error placed directly under StatusDetail is
    // ignored. So these give exactly the codes A and B.
    const std::string two_details =
        "<StatusDetail><Any><Error><Code>A</Code><Message>x</Message></Error>"
        "<Errors><Code>B</Code><Message>y</Message></Errors><Other><Code>N</Code></Other></Any>"
        "<Error><Code>DIRECT</Code><Message>ignored</Message></Error></StatusDetail>";
    // `ok` marks a success. For protocol errors only the message is compared. For status errors
    // the code, the detail codes and the status message are compared, and message() must be
    // "eHealth status <code>: <message>".
    struct Case {
        const char* name{};
        std::string response{};
        bool ok{};
        CoreErrorKind kind{};
        std::string code{};
        std::vector<std::string> details{};
        std::string message{};
    };
    // A foreign Status is ignored, but two commons Status elements are refused. A StatusCode is
    // read only when it is a direct child in the commons namespace. Of its attributes, only the
    // unprefixed Value counts. A missing StatusCode or Value gives a status error with an empty
    // code. With details, the message joins "code: message" pairs with "; " and drops
    // StatusMessage. In the "neither" case the message is empty, so message() ends in ": ".
    const Case cases[] = {
        {.name = "success", .response = "<R>" + status(success) + "</R>", .ok = true},
        {.name = "unprefixed status",
         .response = R"(<R><Status xmlns=")" + commons_ns + R"("><StatusCode Value=")" + success +
                     R"("/></Status></R>)",
         .ok = true},
        {.name = "status of another namespace",
         .response = R"(<R xmlns:p="urn:p"><p:Status><p:StatusCode Value=")" + success + R"("/></p:Status></R>)",
         .kind = CoreErrorKind::protocol,
         .message = "response has no Status element"},
        {.name = "status without namespace",
         .response = R"(<R><Status><StatusCode Value=")" + success + R"("/></Status></R>)",
         .kind = CoreErrorKind::protocol,
         .message = "response has no Status element"},
        {.name = "success then failure",
         .response = "<R>" + status(success) + status("urn:fail") + "</R>",
         .kind = CoreErrorKind::protocol,
         .message = "response has more than one Status element"},
        {.name = "failure then success",
         .response = "<R>" + status("urn:fail") + status(success) + "</R>",
         .kind = CoreErrorKind::protocol,
         .message = "response has more than one Status element"},
        {.name = "a foreign Status beside the real one",
         .response = R"(<R><p:Status xmlns:p="urn:p"><p:StatusCode Value="urn:fail"/></p:Status>)" + status(success) +
                     "</R>",
         .ok = true},
        {.name = "StatusCode of another namespace",
         .response = R"(<R><c:Status xmlns:c=")" + commons_ns + R"("><p:StatusCode xmlns:p="urn:p" Value=")" + success +
                     R"("/></c:Status></R>)",
         .kind = CoreErrorKind::status},
        {.name = "a prefixed Value before the Value",
         .response = R"(<R><c:Status xmlns:c=")" + commons_ns + R"("><c:StatusCode xmlns:p="urn:p" p:Value=")" +
                     success + R"(" Value="urn:fail"/></c:Status></R>)",
         .kind = CoreErrorKind::status,
         .code = "urn:fail"},
        {.name = "only a prefixed Value",
         .response = R"(<R><c:Status xmlns:c=")" + commons_ns + R"("><c:StatusCode xmlns:p="urn:p" p:Value=")" +
                     success + R"("/></c:Status></R>)",
         .kind = CoreErrorKind::status},
        {.name = "two StatusCodes",
         .response = "<R>" + status(success, R"(<c:StatusCode Value="urn:fail"/>)") + "</R>",
         .kind = CoreErrorKind::protocol,
         .message = "Status has more than one StatusCode element"},
        {.name = "trailing blank",
         .response = "<R>" + status(success + " ") + "</R>",
         .kind = CoreErrorKind::status,
         .code = success + " "},
        {.name = "two details",
         .response = "<R>" + status("urn:fail", two_details + "<StatusMessage>z</StatusMessage>") + "</R>",
         .kind = CoreErrorKind::status,
         .code = "urn:fail",
         .details = {"A", "B"},
         .message = "A: x; B: y"},
        {.name = "status message only",
         .response = "<R>" + status("urn:fail", "<StatusMessage>z</StatusMessage>") + "</R>",
         .kind = CoreErrorKind::status,
         .code = "urn:fail",
         .message = "z"},
        {.name = "neither",
         .response = "<R>" + status("urn:fail") + "</R>",
         .kind = CoreErrorKind::status,
         .code = "urn:fail"},
        {.name = "no StatusCode",
         .response = R"(<R><Status xmlns=")" + commons_ns + R"("/></R>)",
         .kind = CoreErrorKind::status},
        {.name = "no Value",
         .response = R"(<R><Status xmlns=")" + commons_ns + R"("><StatusCode/></Status></R>)",
         .kind = CoreErrorKind::status},
        {.name = "nested StatusCode is not read",
         .response = R"(<R><Status xmlns=")" + commons_ns + R"("><StatusCode Value="urn:fail"><StatusCode Value=")" +
                     success + R"("/></StatusCode></Status></R>)",
         .kind = CoreErrorKind::status,
         .code = "urn:fail"},
        {.name = "no Status",
         .response = "<R/>",
         .kind = CoreErrorKind::protocol,
         .message = "response has no Status element"},

    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = parse_response_xml(envelope(c.response));
        ASSERT_TRUE(doc);
        auto response = parse_soap_body(*doc);
        ASSERT_TRUE(response);
        // check_status works on the element returned by parse_soap_body, not on the whole
        // document.
        auto r = check_status(*response);
        if (c.ok) {
            EXPECT_TRUE(r) << r.error().message();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        if (c.kind == CoreErrorKind::protocol) {
            EXPECT_EQ(r.error().message(), "protocol error: " + c.message);
            continue;
        }
        EXPECT_EQ(r.error().text(), c.code);
        EXPECT_EQ(r.error().detail_codes(), c.details);
        EXPECT_EQ(r.error().status_message(), c.message);
        EXPECT_EQ(r.error().message(), "eHealth status " + c.code + ": " + c.message);
    }
}

TEST(Warnings, ComeFromTheStatusDetailOfASuccessfulReplyWithTheFirstParameter)
{
    // Three warnings: one with two Parameters, one with only a Code, and one whose Parameters
    // element is empty.
    const std::string detail =
        "<StatusDetail><Warnings>"
        "<Error><Code>ANTI_PATTERN_WARNING_THRESHOLD_EXCEEDED</Code><Message>m</Message>"
        "<Parameters><Name>n1</Name><Value>v1</Value></Parameters><Parameters><Name>n2</Name><Value>v2</Value></Parameters></Error>"
        "<Error><Code>C2</Code></Error>"
        "<Error><Parameters/></Error>"
        "</Warnings></StatusDetail>";
    auto doc = parse_response_xml(envelope("<R>" + status(success, detail) + "</R>"));
    ASSERT_TRUE(doc);
    auto response = *parse_soap_body(*doc);
    // Warnings ride on a successful reply; the StatusDetail does not make check_status fail.
    ASSERT_TRUE(check_status(response));

    // Missing Code or Message read as empty strings. An empty Parameters element still yields one
    // pair of empty name and value.
    const std::vector<StatusDetail> details = {
        {"ANTI_PATTERN_WARNING_THRESHOLD_EXCEEDED", "m", {{"n1", "v1"}, {"n2", "v2"}}},
        {"C2", "", {}},
        {"", "", {{"", ""}}},
    };
    EXPECT_EQ(parse_status_detail(response), details);
    // A warning keeps only the first parameter's Value. With no Parameters it is nullopt; with an
    // empty Parameters element it is an empty string, which is not the same.
    const std::vector<AntiPatternWarning> warnings = {
        {"ANTI_PATTERN_WARNING_THRESHOLD_EXCEEDED", "m", std::string("v1")},
        {"C2", "", std::nullopt},
        {"", "", std::string("")},
    };
    EXPECT_EQ(warnings_from_status_detail(response), warnings);
}

TEST(Warnings, NoneWithoutStatusDetail)
{
    auto doc = parse_response_xml(envelope("<R>" + status(success) + "</R>"));
    auto response = *parse_soap_body(*doc);
    EXPECT_TRUE(parse_status_detail(response).empty());
    EXPECT_TRUE(warnings_from_status_detail(response).empty());
}

// The foreign Status comes first and carries a detail, under a wrapper W. Neither check_status nor
// the detail readers take it, since only the commons Status counts.
TEST(Warnings, ComeOnlyFromTheStatusOfTheCommonsNamespace)
{
    const std::string foreign =
        R"(<p:Status xmlns:p="urn:p"><p:StatusCode Value=")" + success +
        R"("/><StatusDetail><W><Error><Code>FOREIGN</Code></Error></W></StatusDetail></p:Status>)";
    auto doc = parse_response_xml(envelope("<R>" + foreign + status(success) + "</R>"));
    ASSERT_TRUE(doc);
    auto response = *parse_soap_body(*doc);
    EXPECT_TRUE(check_status(response));
    EXPECT_TRUE(parse_status_detail(response).empty());
    EXPECT_TRUE(warnings_from_status_detail(response).empty());
}

// Each field is taken from the first child of its local name, whatever its namespace. The second
// AuthenticationCertificateDetails, with DN "second", is ignored. Text is kept as written, blanks
// included, as ReplacementPeriodStartDate shows.
TEST(ParseCertificateInfo, ReadsEveryFieldOnceWithExactBooleans)
{
    struct Case {
        const char* name;
        std::string xml;
        CertificateInfo info;
    };
    CertificateInfo full;
    full.requested_date = "2026-01-05T09:07:03Z";
    full.public_key_identifier = "ABCD";
    full.authentication_certificate_status = "VALID_ACTIVE";
    full.etk_status = "NOT_REQUESTED";
    full.automatically_validated = true;
    full.revocable = false;
    full.replaceable = true;
    full.replacement_period_start_date = " 2028-01-01 ";
    full.serial_number = "1234";
    full.dn = "CN=a";
    full.issuer_dn = "CN=ca";
    full.valid_not_before = "2026-01-01";
    full.valid_not_after = "2029-01-01";
    full.base_service_usages = {"u1", "u2", "u3"};
    // A boolean is set only by the exact text "true". "True", " true" and empty text leave the
    // result equal to a default CertificateInfo holding just the key identifier.
    CertificateInfo empty_bools;
    empty_bools.public_key_identifier = "X";
    const Case cases[] = {
        {"everything",
         "<c:CertificateInfo xmlns:c=\"urn:c\"><c:RequestedDate>2026-01-05T09:07:03Z</c:RequestedDate>"
         "<PublicKeyIdentifier>ABCD</PublicKeyIdentifier><AuthenticationCertificateStatus>VALID_ACTIVE</AuthenticationCertificateStatus>"
         "<ETKStatus>NOT_REQUESTED</ETKStatus><AutomaticallyValidated>true</AutomaticallyValidated>"
         "<Revocable>false</Revocable><Replaceable>true</Replaceable>"
         "<ReplacementPeriodStartDate> 2028-01-01 </ReplacementPeriodStartDate>"
         "<AuthenticationCertificateDetails><SerialNumber>1234</SerialNumber><DN>CN=a</DN><IssuerDN>CN=ca</IssuerDN>"
         "<ValidNotBefore>2026-01-01</ValidNotBefore><ValidNotAfter>2029-01-01</ValidNotAfter></AuthenticationCertificateDetails>"
         "<AuthenticationCertificateDetails><DN>second</DN></AuthenticationCertificateDetails>"
         "<BaseServiceUsage>u1</BaseServiceUsage><BaseServiceUsage>u2</BaseServiceUsage><BaseServiceUsage>u3</BaseServiceUsage>"
         "</c:CertificateInfo>",
         full},
        {"booleans other than exactly true, no details",
         "<CertificateInfo><PublicKeyIdentifier>X</PublicKeyIdentifier><AutomaticallyValidated>True</AutomaticallyValidated>"
         "<Revocable> true</Revocable><Replaceable></Replaceable></CertificateInfo>",
         empty_bools},
        {"empty", "<CertificateInfo/>", CertificateInfo{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = parse_response_xml(c.xml);
        ASSERT_TRUE(doc);
        // parse_certificate_info takes the CertificateInfo element directly; here it is the
        // document root.
        EXPECT_EQ(parse_certificate_info(*doc->root()), c.info);
    }
}

TEST(FindChild, TakesTheFirstChildByLocalNameAndTextOfAllDescendants)
{
    // a:V comes before V, so the first child named V is the prefixed one. Its text joins the text,
    // the child b and the CDATA section into "123".
    auto doc = parse_response_xml(R"(<r xmlns:a="urn:a"><x>no</x><a:V>1<b>2</b><![CDATA[3]]></a:V><V>second</V></r>)");
    ASSERT_TRUE(doc);
    auto root = *doc->root();
    EXPECT_EQ(child_text(root, "V"), std::optional<std::string>("123"));
    EXPECT_EQ(child_text(root, "b"), std::nullopt); // grandchildren are not children
    // children_named matches the local name across namespaces, so both V elements count.
    EXPECT_EQ(children_named(root, "V").size(), 2u);
    EXPECT_EQ(find_child(root, "missing"), std::nullopt);
}

TEST(ReplyChecks, MissingOrBadValuesAreProtocolErrors)
{
    // This reply holds only a Status and a Challenge, so each require_ for another element fails
    // with its own message. The challenge's text has blanks and line breaks around the base64.
    auto doc = parse_response_xml(envelope("<R>" + status(success) + "<Challenge>\n QUJD \r\n</Challenge></R>"));
    auto response = *parse_soap_body(*doc);
    EXPECT_EQ(require_certificate_info(response).error().message(),
              "protocol error: response has no CertificateInfo element");
    EXPECT_EQ(require_public_key_identifier(response).error().message(),
              "protocol error: generateCertificate response has no PublicKeyIdentifier");
    EXPECT_EQ(require_etk(response).error().message(), "protocol error: completeETKregistration response has no ETK");
    auto challenge = require_challenge(response);
    ASSERT_TRUE(challenge);
    // Surrounding whitespace is dropped before decoding: "QUJD" yields the bytes A, B, C.
    EXPECT_EQ(decode_challenge(*challenge), (std::vector<std::uint8_t>{'A', 'B', 'C'}));

    struct Case {
        std::string text;
        std::string message;
    };
    // Whitespace inside the text is not dropped. "QU JD" fails at offset 2, the space, with byte
    // value 32. The '*' in "QU*D" has value 42. A length of three characters is reported as bad
    // padding.
    const Case bad[] = {
        {"QU*D", "protocol error: bad base64 ETK: Invalid symbol 42, offset 2."},
        {"QUI", "protocol error: bad base64 ETK: Invalid padding"},
        {"QU JD", "protocol error: bad base64 ETK: Invalid symbol 32, offset 2."},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_etk(c.text).error().message(), c.message);
    }
    // The challenge decoder names "challenge" in its message, and it also refuses two characters
    // without padding.
    EXPECT_EQ(decode_challenge("QQ").error().message(), "protocol error: bad base64 challenge: Invalid padding");
    // Whitespace around the ETK text is trimmed as for the challenge, giving bytes 0, 1 and 2.
    EXPECT_EQ(decode_etk("  AAEC\n"), (std::vector<std::uint8_t>{0, 1, 2}));
}

// The CertificateInfo of both certificate-information operations in the shape eHealth
// publishes: in the protocol namespace, its children in the core namespace.

const std::string published_dn = "CN=SSIN=85073003328,OU=eHealth-platform Belgium,OU=DOCTOR,OU=SSIN=85073003328,"
                                 "O=Federal Government,C=BE";

// A CertificateInfo as the service describes a certificate: its entity between the key
// identifier and the status, its details after AutomaticallyValidated, its contact data before
// the usages.
std::string certificate_info(const std::string& pki, const std::string& etk_status, bool details)
{
    // CertificateEntity and ContactData are not fields of CertificateInfo. They sit among the read
    // fields, so the parser must skip them rather than stop at them. `details` switches the
    // status, the details block, Revocable and ReplacementPeriodStartDate together.
    std::string out = "<v2:CertificateInfo><core:RequestedDate>2026-01-05T09:07:03.000Z</core:RequestedDate>"
                      "<core:PublicKeyIdentifier>" +
                      pki +
                      "</core:PublicKeyIdentifier><core:CertificateEntity EntityType=\"NaturalPerson\">"
                      "<core:CertificateIdentifier><core:Actor><common:Id Type=\"SSIN\">85073003328</common:Id>"
                      "<common:FirstName>Alice</common:FirstName><common:Name>Tester</common:Name></core:Actor>"
                      "<core:ApplicationId>APP</core:ApplicationId></core:CertificateIdentifier>"
                      "</core:CertificateEntity><core:AuthenticationCertificateStatus>" +
                      std::string(details ? "VALID_ACTIVE" : "IN_PROGRESS") +
                      "</core:AuthenticationCertificateStatus><core:ETKStatus>" + etk_status +
                      "</core:ETKStatus><core:AutomaticallyValidated>true</core:AutomaticallyValidated>";
    // Without details, the certificate has no serial number, DNs or validity dates, and those
    // fields keep their defaults.
    if (details) {
        out += "<core:AuthenticationCertificateDetails><core:SerialNumber>4242</core:SerialNumber><core:DN>" +
               published_dn +
               "</core:DN><core:IssuerDN>CN=eHealth CA,C=BE</core:IssuerDN>"
               "<core:ValidNotBefore>2026-01-05T09:06:03.000Z</core:ValidNotBefore>"
               "<core:ValidNotAfter>2029-01-04T09:06:03.000Z</core:ValidNotAfter>"
               "</core:AuthenticationCertificateDetails>";
    }
    out += "<core:Revocable>" + std::string(details ? "true" : "false") +
           "</core:Revocable><core:Replaceable>false</core:Replaceable>";
    if (details)
        out += "<core:ReplacementPeriodStartDate>2028-10-06T09:06:03.000Z</core:ReplacementPeriodStartDate>";
    out += "<core:ContactData><core:EmailPrivate>dr@example.be</core:EmailPrivate>"
           "<core:EmailGeneral>office@example.be</core:EmailGeneral><core:PhonePrivate>025550101</core:PhonePrivate>"
           "</core:ContactData><core:BaseServiceUsage>U1</core:BaseServiceUsage>"
           "<core:BaseServiceUsage>U2</core:BaseServiceUsage></v2:CertificateInfo>";
    return out;
}

// Wraps `infos` in the named response element of the protocol namespace. Its children use the core
// namespace, while the Status prefix is declared on the Envelope rather than on the Status. Id,
// InResponseTo and IssueInstant are extra attributes on the response element.
std::string info_reply(const std::string& response, const std::string& infos)
{
    return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:common=\"urn:be:fgov:ehealth:commons:core:v2\"><soapenv:Body><v2:" +
           response +
           " xmlns:v2=\"urn:be:fgov:ehealth:certra:protocol:v2\" xmlns:core=\"urn:be:fgov:ehealth:certra:core:v2\" "
           R"(Id="_r1" InResponseTo="_q1" IssueInstant="2026-01-05T09:07:03.042Z"><common:Status>)"
           R"(<common:StatusCode Value="urn:be:fgov:ehealth:2.0:status:Success"/></common:Status>)" +
           infos + "</v2:" + response + "></soapenv:Body></soapenv:Envelope>";
}

TEST(PublishedCertificateInfo, EveryFieldIsReadAroundTheEntityAndContactData)
{
    const std::string pki_a = "0123456789ABCDEF0123456789ABCDEF01234567";
    const std::string pki_b = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";
    // Two CertificateInfo elements in one reply: the first issued, with details; the second
    // pending, without them.
    auto reply = read_checked_reply(
        info_reply("GetCertificateInfoForCitizenResponse",
                   certificate_info(pki_a, "IN_REQUEST", true) + certificate_info(pki_b, "NOT_REQUESTED", false)));
    ASSERT_TRUE(reply) << reply.error().message();
    // certificate_info_elements returns both elements in document order, which is what lets the
    // checks below index them.
    const auto elements = certificate_info_elements(reply->response);
    ASSERT_EQ(elements.size(), 2u);

    // Replaceable is "false" in the text and is not set here, so its expected value is the
    // default. Every other field comes straight from certificate_info's text.
    CertificateInfo issued;
    issued.requested_date = "2026-01-05T09:07:03.000Z";
    issued.public_key_identifier = pki_a;
    issued.authentication_certificate_status = "VALID_ACTIVE";
    issued.etk_status = "IN_REQUEST";
    issued.automatically_validated = true;
    issued.revocable = true;
    issued.replacement_period_start_date = "2028-10-06T09:06:03.000Z";
    issued.serial_number = "4242";
    issued.dn = published_dn;
    issued.issuer_dn = "CN=eHealth CA,C=BE";
    issued.valid_not_before = "2026-01-05T09:06:03.000Z";
    issued.valid_not_after = "2029-01-04T09:06:03.000Z";
    issued.base_service_usages = {"U1", "U2"};
    EXPECT_EQ(parse_certificate_info(elements[0]), issued);

    // Only the fields the pending certificate has are set; every field read from the details
    // block, and the replacement date, keep their defaults.
    CertificateInfo pending;
    pending.requested_date = "2026-01-05T09:07:03.000Z";
    pending.public_key_identifier = pki_b;
    pending.authentication_certificate_status = "IN_PROGRESS";
    pending.etk_status = "NOT_REQUESTED";
    pending.automatically_validated = true;
    pending.base_service_usages = {"U1", "U2"};
    EXPECT_EQ(parse_certificate_info(elements[1]), pending);

    // The second operation's response holds a single CertificateInfo, which
    // require_certificate_info returns directly.
    auto single = read_checked_reply(info_reply("GetCertificateInfoForAuthenticationCertificateResponse",
                                                certificate_info(pki_a, "WAIT_FOR_ACTIVATION", true)));
    ASSERT_TRUE(single) << single.error().message();
    auto info = require_certificate_info(single->response);
    ASSERT_TRUE(info);
    // The expectation is reused from above; only the ETK status differs between the two replies.
    issued.etk_status = "WAIT_FOR_ACTIVATION";
    EXPECT_EQ(parse_certificate_info(*info), issued);
}

} // namespace
} // namespace vellum::core::ra
