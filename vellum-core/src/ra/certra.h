#pragma once

// The certificate registration authority (CertRa v2): request elements, senders, the whole
// operations and the checks of their replies.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/signer.h"
#include "ra/records.h"
#include "ra/reply.h"
#include "ra/transport.h"

namespace vellum::core::ra {

inline constexpr std::string_view certra_path = "/CertRa/v2";

// A request ready to send: the Id of its request element and the whole SOAP message.
struct OutgoingRequest {
    std::string id;
    std::string message;
};

// Request elements (each with a new Id and IssueInstant, wrapped in the SOAP envelope).
[[nodiscard]] OutgoingRequest get_actor_qualities_request(std::string_view ssin);
[[nodiscard]] OutgoingRequest generate_contract_request(const ContactData& contact, const Person& holder);
// `contract` is the text of extract_contract (prefix "core"), inserted unchanged.
[[nodiscard]] OutgoingRequest generate_certificate_request(const ContactData& contact,
                                                           const std::vector<std::uint8_t>& csr_der,
                                                           std::string_view contract,
                                                           const std::vector<std::string>& base_service_usages);
[[nodiscard]] OutgoingRequest get_certificate_request(std::string_view public_key_identifier);
[[nodiscard]] OutgoingRequest generate_revocation_contract_request(std::string_view public_key_identifier,
                                                                   const Person& holder, RevocationReason reason);
// `contract` is the text of extract_contract (prefix "v2"), inserted unchanged.
[[nodiscard]] OutgoingRequest revoke_request(std::string_view public_key_identifier, std::string_view contract);
[[nodiscard]] OutgoingRequest get_certificate_info_for_citizen_request();
[[nodiscard]] OutgoingRequest get_certificate_info_for_authentication_certificate_request();

// soap_call to "/CertRa/v2" with SOAPAction "urn:be:fgov:ehealth:certra:protocol:v2:{operation}".
[[nodiscard]] Result<std::string> certra_call(RaClient& client, std::string_view operation, std::string_view message,
                                              Sending sending = Sending::may_repeat);

// certra_call with its reply parsed once (parsed_soap_call).
[[nodiscard]] Result<XmlDocument> certra_parsed_call(RaClient& client, std::string_view operation,
                                                     std::string_view message, Sending sending = Sending::may_repeat);

// sign_enveloped(message, id, signer), then the call with the signed text and its reply read
// (checked_soap_call). Nothing is sent when signing fails; the signer's error is returned
// unchanged.
[[nodiscard]] Result<CheckedReply> certra_call_signed(RaClient& client, std::string_view operation,
                                                      std::string_view message, std::string_view id, Signer& signer,
                                                      Sending sending = Sending::may_repeat);

// The operations whole: build, (sign,) send, then parse the reply (once), take the response
// element and check its status. The operation's own reply values are left to the caller.
// generateCertificate and revoke leave at most once (Sending::once).
// getActorQualities and getCertificateInfoForCitizen are signed with the card's
// authentication key, generateCertificate and revoke with its non-repudiation key.
[[nodiscard]] Result<CheckedReply> get_actor_qualities(RaClient& client, std::string_view ssin, Signer& signer);
[[nodiscard]] Result<CheckedReply> generate_contract(RaClient& client, const ContactData& contact,
                                                     const Person& holder);
[[nodiscard]] Result<CheckedReply> generate_certificate(RaClient& client, const ContactData& contact,
                                                        const std::vector<std::uint8_t>& csr_der,
                                                        std::string_view contract,
                                                        const std::vector<std::string>& base_service_usages,
                                                        Signer& signer);
// generateCertificate in its two halves, for a caller that must know whether the request has
// left: the signed request with its Id (the signer asks for the PIN; nothing is sent), then its
// post with the reply's check (send_generate_certificate of ra/refusal.h also tells this
// request's refusal from every other failure).
[[nodiscard]] Result<OutgoingRequest> signed_generate_certificate_request(
    const ContactData& contact, const std::vector<std::uint8_t>& csr_der, std::string_view contract,
    const std::vector<std::string>& base_service_usages, Signer& signer);
[[nodiscard]] Result<CheckedReply> post_generate_certificate(RaClient& client, std::string_view signed_message);
[[nodiscard]] Result<CheckedReply> get_certificate(RaClient& client, std::string_view public_key_identifier);
[[nodiscard]] Result<CheckedReply> generate_revocation_contract(RaClient& client,
                                                                std::string_view public_key_identifier,
                                                                const Person& holder, RevocationReason reason);
[[nodiscard]] Result<CheckedReply> revoke(RaClient& client, std::string_view public_key_identifier,
                                          std::string_view contract, Signer& signer);
[[nodiscard]] Result<CheckedReply> get_certificate_info_for_citizen(RaClient& client, Signer& signer);

// getCertificateInfoForAuthenticationCertificate signed with `signer` (a KeystoreSigner over
// the keystore whose certificate is asked about), and its first CertificateInfo.
[[nodiscard]] Result<CertificateInfo> certificate_info_for_authentication_certificate(RaClient& client, Signer& signer);

// Reply checks: a missing value is `protocol` with the texts given.
// "response has no CertificateInfo element"
[[nodiscard]] Result<XmlElement> require_certificate_info(XmlElement response);
// "generateCertificate response has no PublicKeyIdentifier"
[[nodiscard]] Result<std::string> require_public_key_identifier(XmlElement response);

namespace detail {
// A request element (opening tag + the rest) in the envelope, with its Id.
[[nodiscard]] OutgoingRequest wrap_request(std::string id, std::string_view opening_tag, std::string_view rest);
} // namespace detail

} // namespace vellum::core::ra
