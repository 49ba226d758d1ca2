#pragma once

// The encryption-token registration authority (EtkRa v2). Every request is signed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/signer.h"
#include "ra/certra.h" // OutgoingRequest
#include "ra/reply.h"
#include "ra/transport.h"

namespace vellum::core::ra {

inline constexpr std::string_view etkra_path = "/EtkRa/v2";

// Request elements (new Id and IssueInstant, in the SOAP envelope).
// `public_key_der`: the DER SubjectPublicKeyInfo of the new encryption key.
[[nodiscard]] OutgoingRequest start_etk_registration_request(const std::vector<std::uint8_t>& public_key_der);
// `etk_certificate_der`: the DER of the ETK certificate.
[[nodiscard]] OutgoingRequest complete_etk_registration_request(const std::vector<std::uint8_t>& etk_certificate_der);
[[nodiscard]] OutgoingRequest activate_etk_request();

// sign_enveloped(message, id, signer), then checked_soap_call to "/EtkRa/v2" with SOAPAction
// "urn:be:fgov:ehealth:etkra:protocol:v2:{operation}".
[[nodiscard]] Result<CheckedReply> etkra_call(RaClient& client, std::string_view operation, std::string_view message,
                                              std::string_view id, Signer& signer,
                                              Sending sending = Sending::may_repeat);

// The operations whole (build, sign, send, parse, status). Note the operation name
// completeETKregistration, with a lower-case r. It and activateETK leave at most once
// (Sending::once).
[[nodiscard]] Result<CheckedReply> start_etk_registration(RaClient& client,
                                                          const std::vector<std::uint8_t>& public_key_der,
                                                          Signer& signer);
[[nodiscard]] Result<CheckedReply> complete_etk_registration(RaClient& client,
                                                             const std::vector<std::uint8_t>& etk_certificate_der,
                                                             Signer& signer);
[[nodiscard]] Result<CheckedReply> activate_etk(RaClient& client, Signer& signer);

// Reply checks (`protocol`). The Base64 texts are trimmed of Unicode white space at both
// ends, then decoded strictly (RFC 4648 alphabet, "=" padding required).
// "startETKRegistration response has no Challenge"
[[nodiscard]] Result<std::string> require_challenge(XmlElement response);
// "bad base64 challenge: {decoder error}"
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_challenge(std::string_view text);
// "completeETKregistration response has no ETK"
[[nodiscard]] Result<std::string> require_etk(XmlElement response);
// "bad base64 ETK: {decoder error}"
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_etk(std::string_view text);

} // namespace vellum::core::ra
