/*
 * Builds the CertRa v2 request messages and sends them. Every request goes through cert_request,
 * which makes a fresh message Id, opens the request element with it and wraps the element in the
 * SOAP envelope. The Id travels with the message so that signed calls can point their enveloped
 * signature at that element. Senders then route by operation name to the one CertRa path, signing
 * first where the operation needs it. They return the checked reply, or, for the authentication
 * certificate's info, parse it further.
 */
#include "ra/certra.h"

#include <fmt/format.h>

#include "core/text.h"
#include "ra/message_id.h"
#include "ra/namespaces.h"
#include "ra/request_text.h"
#include "ra/xmldsig.h"

namespace vellum::core::ra {

namespace detail {

// Joins the opening tag and the rest into one element; the rest must carry the closing tag, since
// nothing here adds it.
OutgoingRequest wrap_request(std::string id, std::string_view opening_tag, std::string_view rest)
{
    std::string element(opening_tag);
    element += rest;
    return OutgoingRequest{std::move(id), soap_envelope(element)};
}

} // namespace detail

namespace {

// The same Id goes into the opening tag and into the returned request, so a later signature
// reference matches the element.
OutgoingRequest cert_request(std::string_view element_name, std::string_view rest)
{
    std::string id = new_message_id();
    const std::string tag = open_cert_request_tag(element_name, id);
    return detail::wrap_request(std::move(id), tag, rest);
}

// For example, operation "revoke" gives the protocol namespace followed by ":revoke", which is
// used as the SOAPAction.
std::string certra_action(std::string_view operation)
{
    return fmt::format("{}:{}", certra_protocol_namespace, operation);
}

// Shared path for the checked operations; the default lets the transport repeat the send, and only
// the one-shot operations pass Sending::once.
Result<CheckedReply> certra_reply(RaClient& client, std::string_view operation, std::string_view message,
                                  Sending sending = Sending::may_repeat)
{
    return checked_soap_call(client, certra_path, certra_action(operation), message, sending);
}

} // namespace

// The SSIN is escaped before insertion, and the rest text also closes the request element.
OutgoingRequest get_actor_qualities_request(std::string_view ssin)
{
    return cert_request("GetActorQualitiesRequest",
                        fmt::format(R"(<v2:SSIN Type="SSIN">{}</v2:SSIN></v2:GetActorQualitiesRequest>)",
                                    xml_escape(ssin)));
}

OutgoingRequest generate_contract_request(const ContactData& contact, const Person& holder)
{
    // The holder signs the contract as Signer and is named again, as Actor, in the identifier
    // of the certificate asked for.
    return cert_request(
        "GenerateContractRequest",
        fmt::format("{}{}<v2:CertificateIdentifier>{}</v2:CertificateIdentifier></v2:GenerateContractRequest>",
                    contact_data_xml("v2", contact), person_xml(holder, "v2", "Signer"),
                    person_xml(holder, "core", "Actor")));
}

OutgoingRequest generate_certificate_request(const ContactData& contact, const std::vector<std::uint8_t>& csr_der,
                                             std::string_view contract,
                                             const std::vector<std::string>& base_service_usages)
{
    // Each usage becomes its own escaped element; an empty list adds nothing after the contract.
    std::string usages;
    for (const auto& u : base_service_usages)
        usages += fmt::format("<core:BaseServiceUsage>{}</core:BaseServiceUsage>", xml_escape(u));
    // The CSR DER is base64 encoded, and the contract text goes in unescaped, since it is already
    // an XML element.
    return cert_request(
        "GenerateCertificateRequest",
        fmt::format("<v2:EHealthCSR>{}<core:CSR>{}</core:CSR>{}{}</v2:EHealthCSR></v2:GenerateCertificateRequest>",
                    contact_data_xml("core", contact), text::base64_encode(csr_der), contract, usages));
}

OutgoingRequest get_certificate_request(std::string_view public_key_identifier)
{
    return cert_request("GetCertificateRequest",
                        fmt::format("<v2:PublicKeyIdentifier>{}</v2:PublicKeyIdentifier></v2:GetCertificateRequest>",
                                    xml_escape(public_key_identifier)));
}

// The reason goes in by its name, unescaped, while the identifier is escaped.
OutgoingRequest generate_revocation_contract_request(std::string_view public_key_identifier, const Person& holder,
                                                     RevocationReason reason)
{
    return cert_request(
        "GenerateRevocationContractRequest",
        fmt::format(
            "<v2:PublicKeyIdentifier>{}</v2:PublicKeyIdentifier>{}<v2:RevocationReason>{}</v2:RevocationReason></v2:GenerateRevocationContractRequest>",
            xml_escape(public_key_identifier), person_xml(holder, "v2", "Signer"), revocation_reason_name(reason)));
}

// Only the identifier is escaped; the contract is raw markup placed right after it.
OutgoingRequest revoke_request(std::string_view public_key_identifier, std::string_view contract)
{
    return cert_request("RevokeRequest",
                        fmt::format("<v2:PublicKeyIdentifier>{}</v2:PublicKeyIdentifier>{}</v2:RevokeRequest>",
                                    xml_escape(public_key_identifier), contract));
}

// With no child content, the rest is just the closing tag.
OutgoingRequest get_certificate_info_for_citizen_request()
{
    return cert_request("GetCertificateInfoForCitizenRequest", "</v2:GetCertificateInfoForCitizenRequest>");
}

OutgoingRequest get_certificate_info_for_authentication_certificate_request()
{
    return cert_request("GetCertificateInfoForAuthenticationCertificateRequest",
                        "</v2:GetCertificateInfoForAuthenticationCertificateRequest>");
}

// Returns the reply as text, leaving any parsing to the caller.
Result<std::string> certra_call(RaClient& client, std::string_view operation, std::string_view message, Sending sending)
{
    return soap_call(client, certra_path, certra_action(operation), message, sending);
}

Result<XmlDocument> certra_parsed_call(RaClient& client, std::string_view operation, std::string_view message,
                                       Sending sending)
{
    return parsed_soap_call(client, certra_path, certra_action(operation), message, sending);
}

Result<CheckedReply> certra_call_signed(RaClient& client, std::string_view operation, std::string_view message,
                                        std::string_view id, Signer& signer, Sending sending)
{
    // The Id names the request element the enveloped signature covers; it must be the one
    // cert_request put in the opening tag.
    const std::string signed_message = VELLUM_TRY(sign_enveloped(message, id, signer));
    return certra_reply(client, operation, signed_message, sending);
}

Result<CheckedReply> get_actor_qualities(RaClient& client, std::string_view ssin, Signer& signer)
{
    auto r = get_actor_qualities_request(ssin);
    return certra_call_signed(client, "getActorQualities", r.message, r.id, signer);
}

Result<CheckedReply> generate_contract(RaClient& client, const ContactData& contact, const Person& holder)
{
    auto r = generate_contract_request(contact, holder);
    // Sent unsigned; the contract it returns is later covered by the signature over the
    // generateCertificate request.
    return certra_reply(client, "generateContract", r.message);
}

Result<CheckedReply> generate_certificate(RaClient& client, const ContactData& contact,
                                          const std::vector<std::uint8_t>& csr_der, std::string_view contract,
                                          const std::vector<std::string>& base_service_usages, Signer& signer)
{
    // Builds and signs the request fully before posting, so a failed signature means nothing was
    // sent.
    const OutgoingRequest request = VELLUM_TRY(
        signed_generate_certificate_request(contact, csr_der, contract, base_service_usages, signer));
    return post_generate_certificate(client, request.message);
}

Result<OutgoingRequest> signed_generate_certificate_request(const ContactData& contact,
                                                            const std::vector<std::uint8_t>& csr_der,
                                                            std::string_view contract,
                                                            const std::vector<std::string>& base_service_usages,
                                                            Signer& signer)
{
    auto r = generate_certificate_request(contact, csr_der, contract, base_service_usages);
    // The signed text replaces the message, while the Id stays, so the caller can still tell which
    // request this is.
    r.message = VELLUM_TRY(sign_enveloped(r.message, r.id, signer));
    return r;
}

Result<CheckedReply> post_generate_certificate(RaClient& client, std::string_view signed_message)
{
    // Sent with Sending::once, so the transport may not send this message a second time.
    return certra_reply(client, "generateCertificate", signed_message, Sending::once);
}

Result<CheckedReply> get_certificate(RaClient& client, std::string_view public_key_identifier)
{
    auto r = get_certificate_request(public_key_identifier);
    return certra_reply(client, "getCertificate", r.message);
}

Result<CheckedReply> generate_revocation_contract(RaClient& client, std::string_view public_key_identifier,
                                                  const Person& holder, RevocationReason reason)
{
    auto r = generate_revocation_contract_request(public_key_identifier, holder, reason);
    // Unsigned; the Contract in its reply is what revoke later sends inside its signed request.
    return certra_reply(client, "generateRevocationContract", r.message);
}

Result<CheckedReply> revoke(RaClient& client, std::string_view public_key_identifier, std::string_view contract,
                            Signer& signer)
{
    auto r = revoke_request(public_key_identifier, contract);
    return certra_call_signed(client, "revoke", r.message, r.id, signer, Sending::once);
}

Result<CheckedReply> get_certificate_info_for_citizen(RaClient& client, Signer& signer)
{
    auto r = get_certificate_info_for_citizen_request();
    return certra_call_signed(client, "getCertificateInfoForCitizen", r.message, r.id, signer);
}

Result<CertificateInfo> certificate_info_for_authentication_certificate(RaClient& client, Signer& signer)
{
    auto r = get_certificate_info_for_authentication_certificate_request();
    // A failed call or status check returns before the reply is searched for CertificateInfo.
    auto reply = VELLUM_TRY(
        certra_call_signed(client, "getCertificateInfoForAuthenticationCertificate", r.message, r.id, signer));
    const XmlElement info = VELLUM_TRY(require_certificate_info(reply.response));
    // Any error from parse_certificate_info is returned as it stands.
    return parse_certificate_info(info);
}

Result<XmlElement> require_certificate_info(XmlElement response)
{
    auto info = find_child(response, "CertificateInfo");
    if (!info)
        return std::unexpected(CoreError::protocol("response has no CertificateInfo element"));
    return *info;
}

Result<std::string> require_public_key_identifier(XmlElement response)
{
    // Only absence fails here; the text itself is neither trimmed nor validated.
    auto text = child_text(response, "PublicKeyIdentifier");
    if (!text)
        return std::unexpected(CoreError::protocol("generateCertificate response has no PublicKeyIdentifier"));
    return std::move(*text);
}

} // namespace vellum::core::ra
