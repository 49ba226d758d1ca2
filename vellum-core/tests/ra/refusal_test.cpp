#include "ra/refusal.h"

#include <gtest/gtest.h>

namespace vellum::core::ra {
namespace {

const std::string requester = "urn:be:fgov:ehealth:2.0:status:Requester";
const std::string request_id = "_0F1E2D3C4B5A69788796A5B4C3D2E1F0";
const std::string key = "8E2A4BC6D0F3A1B5C7D9E0F2A4B6C8D0E1F3A5B7";
const RequestNames names{request_id, key};

const char* decision_name(Refusal refusal)
{
    return refusal == Refusal::refused ? "refused" : "kept";
}

TEST(RefusalOf, OnlyThisRequestsPlainRefusalIsRefused)
{
    struct Case {
        const char* name;
        StatedAnswer answer;
        Refusal expected;
    };
    const Case cases[] = {
        {"this request's refusal",
         {.status_code = requester, .in_response_to = request_id, .error_codes = {"INVALID_CSR"}},
         Refusal::refused},
        {"two codes of the list",
         {.status_code = requester, .in_response_to = request_id, .error_codes = {"INVALID_CSR", "INVALID_CSR"}},
         Refusal::refused},
        {"a refusal whose texts name another key",
         {.status_code = requester,
          .in_response_to = request_id,
          .error_codes = {"INVALID_CSR"},
          .error_texts = {"bad CSR", "0123456789ABCDEF0123456789ABCDEF01234567"}},
         Refusal::refused},
        {"an empty PublicKeyIdentifier",
         {.status_code = requester,
          .in_response_to = request_id,
          .public_key_identifiers = {"", " \n"},
          .error_codes = {"INVALID_CSR"}},
         Refusal::refused},

        {"Responder",
         {.status_code = "urn:be:fgov:ehealth:2.0:status:Responder",
          .in_response_to = request_id,
          .error_codes = {"INVALID_CSR"}},
         Refusal::kept},
        {"Success padded with blanks",
         {.status_code = " urn:be:fgov:ehealth:2.0:status:Success ",
          .in_response_to = request_id,
          .error_codes = {"INVALID_CSR"}},
         Refusal::kept},
        {"Requester padded with blanks",
         {.status_code = " " + requester + " ", .in_response_to = request_id, .error_codes = {"INVALID_CSR"}},
         Refusal::kept},
        {"Requester in lower case",
         {.status_code = "urn:be:fgov:ehealth:2.0:status:requester",
          .in_response_to = request_id,
          .error_codes = {"INVALID_CSR"}},
         Refusal::kept},
        {"a second-level code in the first's place",
         {.status_code = "urn:be:fgov:ehealth:2.0:status:RequestDenied",
          .in_response_to = request_id,
          .error_codes = {"INVALID_CSR"}},
         Refusal::kept},
        {"no StatusCode", {.in_response_to = request_id, .error_codes = {"INVALID_CSR"}}, Refusal::kept},
        {"another request's refusal",
         {.status_code = requester, .in_response_to = "_another", .error_codes = {"INVALID_CSR"}},
         Refusal::kept},
        {"InResponseTo padded",
         {.status_code = requester, .in_response_to = " " + request_id, .error_codes = {"INVALID_CSR"}},
         Refusal::kept},
        {"no InResponseTo", {.status_code = requester, .error_codes = {"INVALID_CSR"}}, Refusal::kept},
        {"a refusal naming the new key",
         {.status_code = requester,
          .in_response_to = request_id,
          .public_key_identifiers = {key},
          .error_codes = {"INVALID_CSR"}},
         Refusal::kept},
        {"a refusal naming the new key in lower case and blanks",
         {.status_code = requester,
          .in_response_to = request_id,
          .public_key_identifiers = {" 8e2a4bc6d0f3a1b5c7d9e0f2a4b6c8d0e1f3a5b7\n"},
          .error_codes = {"INVALID_CSR"}},
         Refusal::kept},
        {"a refusal naming another key",
         {.status_code = requester,
          .in_response_to = request_id,
          .public_key_identifiers = {"0123456789ABCDEF0123456789ABCDEF01234567"},
          .error_codes = {"INVALID_CSR"}},
         Refusal::kept},
        {"a refusal whose parameter names the new key",
         {.status_code = requester,
          .in_response_to = request_id,
          .error_codes = {"INVALID_CSR"},
          .error_texts = {"bad CSR", "publicKeyIdentifier", key}},
         Refusal::kept},
        {"a refusal whose message names the new key in lower case",
         {.status_code = requester,
          .in_response_to = request_id,
          .error_codes = {"INVALID_CSR"},
          .error_texts = {"no: 8e2a4bc6d0f3a1b5c7d9e0f2a4b6c8d0e1f3a5b7 is known"}},
         Refusal::kept},
        {"the contract already taken by the first send",
         {.status_code = requester, .in_response_to = request_id, .error_codes = {"INVALID_CONTRACT"}},
         Refusal::kept},
        {"the key already requested",
         {.status_code = requester, .in_response_to = request_id, .error_codes = {"DUPLICATE_PUBLIC_KEY"}},
         Refusal::kept},
        {"a duplicate code after a plain one",
         {.status_code = requester, .in_response_to = request_id, .error_codes = {"INVALID_CSR", "DUPLICATE_REQUEST"}},
         Refusal::kept},
        {"a request already there",
         {.status_code = requester, .in_response_to = request_id, .error_codes = {"REQUEST_ALREADY_EXISTS"}},
         Refusal::kept},
        {"a contract already used, in lower case",
         {.status_code = requester, .in_response_to = request_id, .error_codes = {"contract.already.used"}},
         Refusal::kept},
        {"a key in use",
         {.status_code = requester, .in_response_to = request_id, .error_codes = {"PUBLIC_KEY_USED"}},
         Refusal::kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(decision_name(refusal_of(c.answer, names)), decision_name(c.expected));
    }
}

// Only the codes that refuse a request for its own content prove that no send of it was taken:
// every other code, or none, leaves the request eHealth may hold. The answer is otherwise this
// request's refusal.
TEST(RefusalOf, OnlyCodesOfTheContentProveARefusal)
{
    struct Case {
        const char* name;
        std::vector<std::string> codes;
        Refusal expected;
    };
    const Case cases[] = {
        {"the CSR refused", {"INVALID_CSR"}, Refusal::refused},
        {"no error code", {}, Refusal::kept},
        {"a request in progress", {"REQUEST_IN_PROGRESS"}, Refusal::kept},
        {"an ongoing request", {"ONGOING_REQUEST"}, Refusal::kept},
        {"too many requests", {"TOO_MANY_REQUESTS"}, Refusal::kept},
        {"the anti-pattern block", {"ANTI_PATTERN_BLOCKING_THRESHOLD_EXCEEDED"}, Refusal::kept},
        {"a code nobody knows yet", {"CSR_SUBJECT_NOT_ALLOWED"}, Refusal::kept},
        {"an empty code", {""}, Refusal::kept},
        {"the CSR code in lower case", {"invalid_csr"}, Refusal::kept},
        {"the CSR code padded", {" INVALID_CSR"}, Refusal::kept},
        {"the CSR code beside another", {"INVALID_CSR", "REQUEST_IN_PROGRESS"}, Refusal::kept},
        {"another code before the CSR code", {"TOO_MANY_REQUESTS", "INVALID_CSR"}, Refusal::kept},
        {"the contract", {"INVALID_CONTRACT"}, Refusal::kept},
        {"a duplicate", {"DUPLICATE_PUBLIC_KEY"}, Refusal::kept},
        {"already there", {"REQUEST_ALREADY_EXISTS"}, Refusal::kept},
        {"pending", {"REQUEST_PENDING"}, Refusal::kept},
        {"a threshold", {"ANTI_PATTERN_WARNING_THRESHOLD_EXCEEDED"}, Refusal::kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StatedAnswer answer{.status_code = requester,
                                  .in_response_to = request_id,
                                  .error_codes = c.codes,
                                  .error_texts = {"refused"}};
        EXPECT_STREQ(decision_name(refusal_of(answer, names)), decision_name(c.expected));
    }
}

TEST(RefusalOf, NeedsTheRequestsNames)
{
    const StatedAnswer answer{.status_code = requester, .in_response_to = "", .error_codes = {"INVALID_CSR"}};
    EXPECT_EQ(refusal_of(answer, {"", key}), Refusal::kept);
    EXPECT_EQ(refusal_of({.status_code = requester, .in_response_to = request_id, .error_codes = {"INVALID_CSR"}},
                         {request_id, ""}),
              Refusal::kept);
}

// A GenerateCertificateResponse as eHealth writes it, of this request unless said otherwise.
struct Reply {
    std::string element = "v2:GenerateCertificateResponse";
    std::string ns = "urn:be:fgov:ehealth:certra:protocol:v2";
    std::string attributes = R"( InResponseTo=")" + request_id + R"(")";
    std::string status = R"(<c:StatusCode Value=")" + requester + R"("/>)";
    std::string detail = "<c:StatusDetail><c:Details><c:Error><c:Code>INVALID_CSR</c:Code>"
                         "<c:Message>bad CSR</c:Message></c:Error></c:Details></c:StatusDetail>";
    std::string after_status{};
};

std::string text_of(const Reply& r)
{
    return R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
           R"(xmlns:c="urn:be:fgov:ehealth:commons:core:v2"><s:Body>)"
           "<" +
           r.element + R"( xmlns:v2=")" + r.ns + R"(" Id="_r")" + r.attributes + "><c:Status>" + r.status +
           "<c:StatusMessage>bad CSR</c:StatusMessage>" + r.detail + "</c:Status>" + r.after_status + "</" + r.element +
           "></s:Body></s:Envelope>";
}

TEST(ReadGenerateCertificateReply, ReadsTheStatusAndTheNamesFromTheReply)
{
    const std::string refusal_message = "eHealth status " + requester + ": INVALID_CSR: bad CSR";
    struct Case {
        const char* name;
        std::string text;
        Refusal expected;
        std::string message;
    };
    const Case cases[] = {
        {"this request's refusal", text_of({}), Refusal::refused, refusal_message},
        {"the refusal with its commons namespace declared on the Status",
         text_of({.status = R"(<d:StatusCode xmlns:d="urn:be:fgov:ehealth:commons:core:v2" Value=")" + requester +
                            R"("/>)"}),
         Refusal::refused, refusal_message},
        {"Responder", text_of({.status = R"(<c:StatusCode Value="urn:be:fgov:ehealth:2.0:status:Responder"/>)"}),
         Refusal::kept, "eHealth status urn:be:fgov:ehealth:2.0:status:Responder: INVALID_CSR: bad CSR"},
        {"Success padded",
         text_of({.status = R"(<c:StatusCode Value=" urn:be:fgov:ehealth:2.0:status:Success "/>)", .detail = ""}),
         Refusal::kept, "eHealth status  urn:be:fgov:ehealth:2.0:status:Success : bad CSR"},
        {"no StatusCode", text_of({.status = ""}), Refusal::kept, "eHealth status : INVALID_CSR: bad CSR"},
        {"a StatusCode without Value", text_of({.status = "<c:StatusCode/>"}), Refusal::kept,
         "eHealth status : INVALID_CSR: bad CSR"},
        {"a StatusCode in another namespace",
         text_of({.status = R"(<o:StatusCode xmlns:o="urn:oasis:names:tc:SAML:2.0:protocol" Value=")" + requester +
                            R"("/>)"}),
         Refusal::kept, "eHealth status : INVALID_CSR: bad CSR"},
        {"another request's refusal", text_of({.attributes = R"( InResponseTo="_another")"}), Refusal::kept,
         refusal_message},
        {"InResponseTo in another namespace",
         text_of({.attributes = R"( xmlns:x="urn:x" x:InResponseTo=")" + request_id + R"(")"}), Refusal::kept,
         refusal_message},
        {"no InResponseTo", text_of({.attributes = ""}), Refusal::kept, refusal_message},
        {"naming the new key beside the Status",
         text_of({.after_status = "<v2:PublicKeyIdentifier>" + key + "</v2:PublicKeyIdentifier>"}), Refusal::kept,
         refusal_message},
        {"naming the new key deep inside",
         text_of({.after_status = "<v2:X><core:PublicKeyIdentifier xmlns:core=\"urn:be:fgov:ehealth:certra:core:v2\">" +
                                  key + "</core:PublicKeyIdentifier></v2:X>"}),
         Refusal::kept, refusal_message},
        {"naming the new key in a parameter",
         text_of({.detail = "<c:StatusDetail><c:Details><c:Error><c:Code>INVALID_CSR</c:Code>"
                            "<c:Message>bad CSR</c:Message><c:Parameters><c:Name>key</c:Name><c:Value>" +
                            key + "</c:Value></c:Parameters></c:Error></c:Details></c:StatusDetail>"}),
         Refusal::kept, refusal_message},
        {"the contract already taken",
         text_of({.detail = "<c:StatusDetail><c:Details><c:Error><c:Code>INVALID_CONTRACT</c:Code>"
                            "<c:Message>taken</c:Message></c:Error></c:Details></c:StatusDetail>"}),
         Refusal::kept, "eHealth status " + requester + ": INVALID_CONTRACT: taken"},
        {"this request's refusal without detail", text_of({.detail = ""}), Refusal::kept,
         "eHealth status " + requester + ": bad CSR"},
        {"this request's refusal while it is in progress",
         text_of({.detail = "<c:StatusDetail><c:Details><c:Error><c:Code>REQUEST_IN_PROGRESS</c:Code>"
                            "<c:Message>busy</c:Message></c:Error></c:Details></c:StatusDetail>"}),
         Refusal::kept, "eHealth status " + requester + ": REQUEST_IN_PROGRESS: busy"},
        {"another operation's response", text_of({.element = "v2:GetCertificateResponse"}), Refusal::kept,
         refusal_message},
        {"the response element in another namespace", text_of({.ns = "urn:be:fgov:ehealth:certra:core:v2"}),
         Refusal::kept, refusal_message},
        {"two StatusCodes",
         text_of(
             {.status = R"(<c:StatusCode Value=")" + requester + R"("/><c:StatusCode Value=")" + requester + R"("/>)"}),
         Refusal::kept, "protocol error: Status has more than one StatusCode element"},
        {"two Status elements",
         text_of({.after_status = "<c:Status><c:StatusCode Value=\"" + requester + "\"/></c:Status>"}), Refusal::kept,
         "protocol error: response has more than one Status element"},
        {"cut short", text_of({}).substr(0, 200), Refusal::kept, "cannot parse"},
        {"a Body of two elements",
         R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><a/><b/></s:Body></s:Envelope>)",
         Refusal::kept, "protocol error: SOAP Body has more than one element"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = read_generate_certificate_reply(c.text, names);
        ASSERT_FALSE(reply);
        EXPECT_STREQ(decision_name(reply.error().refusal), decision_name(c.expected));
        if (c.message == "cannot parse")
            EXPECT_EQ(reply.error().error.message().rfind("protocol error: cannot parse SOAP response: ", 0), 0u)
                << reply.error().error.message();
        else
            EXPECT_EQ(reply.error().error.message(), c.message);
    }
}

TEST(ReadGenerateCertificateReply, TakesASuccessAsReadCheckedReplyDoes)
{
    const std::string text = text_of({.status = R"(<c:StatusCode Value="urn:be:fgov:ehealth:2.0:status:Success"/>)",
                                      .detail = "",
                                      .after_status = "<v2:PublicKeyIdentifier>" + key + "</v2:PublicKeyIdentifier>"});
    const auto reply = read_generate_certificate_reply(text, names);
    ASSERT_TRUE(reply) << reply.error().error.message();
    EXPECT_EQ(child_text(reply->response, "PublicKeyIdentifier"), key);
    EXPECT_TRUE(read_checked_reply(text));
}

} // namespace
} // namespace vellum::core::ra
