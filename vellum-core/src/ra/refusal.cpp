#include "ra/refusal.h"

#include <algorithm>
#include <cctype>

#include "ra/namespaces.h"
#include "ra/xml_detail.h"

namespace vellum::core::ra {

namespace {

using detail::as_view;

void collect_public_key_identifiers(XmlElement element, std::vector<std::string>& out)
{
    for (XmlElement child : element.child_elements()) {
        if (child.local_name() == "PublicKeyIdentifier")
            out.push_back(child.text());
        collect_public_key_identifiers(child, out);
    }
}

bool same_letter(char a, char b)
{
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

bool mentions(std::string_view text, std::string_view part)
{
    return !std::ranges::search(text, part, same_letter).empty();
}

bool blank(std::string_view text)
{
    return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

// The codes of a refusal for the request's own content, which a first send of the same request
// is refused with as well: a retrying proxy may make the answer read that of a later send, and
// only such a code still says that no send was taken. A code that a repeated send can cause (a
// threshold, a request in progress, a duplicate, the anti-pattern block) proves nothing and
// stays off, and so does every code this list does not know.
constexpr std::string_view content_refusal_codes[] = {"INVALID_CSR"};

bool refuses_the_content(std::string_view code)
{
    return std::ranges::find(content_refusal_codes, code) != std::ranges::end(content_refusal_codes);
}

} // namespace

std::optional<StatedAnswer> stated_answer(XmlElement response)
{
    const xmlNode* node = response.node();
    if (response.local_name() != "GenerateCertificateResponse" || !node->ns ||
        as_view(node->ns->href) != certra_protocol_namespace)
        return std::nullopt;
    const auto statuses = detail::children_in(response.node(), commons_core_namespace, "Status");
    if (statuses.size() != 1)
        return std::nullopt;
    const XmlElement status(statuses.front());
    const auto codes = detail::children_in(status.node(), commons_core_namespace, "StatusCode");
    if (codes.size() > 1)
        return std::nullopt;

    StatedAnswer answer;
    if (!codes.empty())
        answer.status_code = XmlElement(codes.front()).attribute("Value");
    answer.in_response_to = response.attribute("InResponseTo");
    collect_public_key_identifiers(response, answer.public_key_identifiers);
    if (auto message = child_text(status, "StatusMessage"))
        answer.error_texts.push_back(std::move(*message));
    for (auto& entry : parse_status_detail(response)) {
        answer.error_codes.push_back(std::move(entry.code));
        answer.error_texts.push_back(std::move(entry.message));
        for (auto& [name, value] : entry.parameters) {
            answer.error_texts.push_back(std::move(name));
            answer.error_texts.push_back(std::move(value));
        }
    }
    return answer;
}

Refusal refusal_of(const StatedAnswer& answer, const RequestNames& request)
{
    // Exact texts: a code or an Id that is nearly right is not this request's refusal.
    if (answer.status_code != std::optional<std::string>(status_requester))
        return Refusal::kept;
    if (request.id.empty() || answer.in_response_to != std::optional<std::string>(request.id))
        return Refusal::kept;
    // A refusal gives no key a name; an identifier in it, whoever's, says eHealth holds one.
    if (!std::ranges::all_of(answer.public_key_identifiers, blank))
        return Refusal::kept;
    if (request.public_key_identifier.empty() || std::ranges::any_of(answer.error_texts, [&](std::string_view text) {
            return mentions(text, request.public_key_identifier);
        }))
        return Refusal::kept;
    // A proof lists what is known to refuse the content: no code, or one not on the list, is none.
    if (answer.error_codes.empty() || !std::ranges::all_of(answer.error_codes, refuses_the_content))
        return Refusal::kept;
    return Refusal::refused;
}

namespace {

GenerateCertificateReply read_generate_certificate_document(Result<XmlDocument> doc, const RequestNames& request)
{
    if (!doc)
        return std::unexpected(GenerateCertificateFailure{std::move(doc).error()});
    auto response = parse_soap_body(*doc);
    if (!response)
        return std::unexpected(GenerateCertificateFailure{std::move(response).error()});
    if (auto status = check_status(*response); !status) {
        Refusal refusal = Refusal::kept;
        if (status.error().kind() == CoreErrorKind::status) {
            if (const auto answer = stated_answer(*response))
                refusal = refusal_of(*answer, request);
        }
        return std::unexpected(GenerateCertificateFailure{std::move(status).error(), refusal});
    }
    return CheckedReply{std::move(*doc), *response};
}

} // namespace

GenerateCertificateReply read_generate_certificate_reply(std::string_view text, const RequestNames& request)
{
    return read_generate_certificate_document(parse_response_xml(text), request);
}

GenerateCertificateReply send_generate_certificate(RaClient& client, const OutgoingRequest& signed_request,
                                                   std::string_view public_key_identifier)
{
    // One parse: the decision reads the document the transport's fault check made.
    return read_generate_certificate_document(certra_parsed_call(client, "generateCertificate", signed_request.message,
                                                                 Sending::once),
                                              RequestNames{signed_request.id, public_key_identifier});
}

} // namespace vellum::core::ra
