/*
 * Builds, signs and sends the three EtkRa v2 requests and checks their replies. Each builder
 * supplies only the element's body and closing tag. `etk_request` opens the element with a fresh
 * message id and IssueInstant and passes both to `detail::wrap_request`. `etkra_call` signs the
 * message enveloped over that id and posts it to `etkra_path` under a SOAPAction made of the
 * protocol namespace and the operation. The reply helpers pull the Challenge or ETK child text,
 * and `decode` turns it from Base64 into bytes as a separate step.
 */
#include "ra/etkra.h"

#include <fmt/format.h>

#include "core/text.h"
#include "ra/message_id.h"
#include "ra/namespaces.h"
#include "ra/request_text.h"
#include "ra/xmldsig.h"

namespace vellum::core::ra {

namespace {

OutgoingRequest etk_request(std::string_view element_name, std::string_view rest)
{
    std::string id = new_message_id();
    // The tag is built from `id` before `id` is moved, so this order must stay.
    const std::string tag = open_etk_request_tag(element_name, id);
    return detail::wrap_request(std::move(id), tag, rest);
}

// `what` only names the value in the error, for example "bad base64 challenge: …".
Result<std::vector<std::uint8_t>> decode(std::string_view text, std::string_view what)
{
    auto bytes = text::base64_decode(text::trim_space(text));
    if (!bytes)
        return std::unexpected(CoreError::protocol(fmt::format("bad base64 {}: {}", what, bytes.error())));
    return std::move(*bytes);
}

} // namespace

OutgoingRequest start_etk_registration_request(const std::vector<std::uint8_t>& public_key_der)
{
    // The body text closes the element itself, because `etk_request` writes only the opening tag.
    return etk_request(
        "StartETKRegistrationRequest",
        fmt::format("<v2:PublicEncryptionKey>{}</v2:PublicEncryptionKey></v2:StartETKRegistrationRequest>",
                    text::base64_encode(public_key_der)));
}

OutgoingRequest complete_etk_registration_request(const std::vector<std::uint8_t>& etk_certificate_der)
{
    return etk_request("CompleteETKRegistrationRequest",
                       fmt::format("<v2:ToBeRegistered>{}</v2:ToBeRegistered></v2:CompleteETKRegistrationRequest>",
                                   text::base64_encode(etk_certificate_der)));
}

OutgoingRequest activate_etk_request()
{
    // No body, only the closing tag, giving an empty ActivateETKRequest element.
    return etk_request("ActivateETKRequest", "</v2:ActivateETKRequest>");
}

Result<CheckedReply> etkra_call(RaClient& client, std::string_view operation, std::string_view message,
                                std::string_view id, Signer& signer, Sending sending)
{
    // If signing fails, VELLUM_TRY returns its error and nothing is sent.
    const std::string signed_message = VELLUM_TRY(sign_enveloped(message, id, signer));
    // For the operation "activateETK" the SOAPAction is
    // "urn:be:fgov:ehealth:etkra:protocol:v2:activateETK".
    return checked_soap_call(client, etkra_path, fmt::format("{}:{}", etkra_protocol_namespace, operation),
                             signed_message, sending);
}

Result<CheckedReply> start_etk_registration(RaClient& client, const std::vector<std::uint8_t>& public_key_der,
                                            Signer& signer)
{
    auto r = start_etk_registration_request(public_key_der);
    // Uses the default Sending::may_repeat, unlike the other two operations.
    return etkra_call(client, "startETKRegistration", r.message, r.id, signer);
}

Result<CheckedReply> complete_etk_registration(RaClient& client, const std::vector<std::uint8_t>& etk_certificate_der,
                                               Signer& signer)
{
    auto r = complete_etk_registration_request(etk_certificate_der);
    return etkra_call(client, "completeETKregistration", r.message, r.id, signer, Sending::once);
}

Result<CheckedReply> activate_etk(RaClient& client, Signer& signer)
{
    auto r = activate_etk_request();
    return etkra_call(client, "activateETK", r.message, r.id, signer, Sending::once);
}

// The Challenge text is returned untrimmed; trimming happens later in `decode_challenge`.
Result<std::string> require_challenge(XmlElement response)
{
    auto text = child_text(response, "Challenge");
    if (!text)
        return std::unexpected(CoreError::protocol("startETKRegistration response has no Challenge"));
    return std::move(*text);
}

Result<std::vector<std::uint8_t>> decode_challenge(std::string_view text)
{
    return decode(text, "challenge");
}

// As with the challenge, the ETK text is returned raw, and `decode_etk` trims and decodes it.
Result<std::string> require_etk(XmlElement response)
{
    auto text = child_text(response, "ETK");
    if (!text)
        return std::unexpected(CoreError::protocol("completeETKregistration response has no ETK"));
    return std::move(*text);
}

Result<std::vector<std::uint8_t>> decode_etk(std::string_view text)
{
    return decode(text, "ETK");
}

} // namespace vellum::core::ra
