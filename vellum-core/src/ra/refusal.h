#pragma once

// generateCertificate's answer, read for the one thing that decides the fate of its request's
// new key: whether eHealth provably refused this very request. eHealth may hold a request
// whatever its answer says, and the new key exists nowhere else: a Responder status, a code
// that is not quite Requester, another request's answer, one that names the key, or a refusal
// of a retried send after the first was taken, all leave open whether it was taken.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ra/certra.h"
#include "ra/reply.h"
#include "ra/transport.h"

namespace vellum::core::ra {

// The status code of a refusal of the request as sent.
inline constexpr std::string_view status_requester = "urn:be:fgov:ehealth:2.0:status:Requester";

// What a well-formed GenerateCertificateResponse (the certificate protocol's namespace, one
// commons Status with at most one commons StatusCode) says of itself. Texts are untrimmed.
struct StatedAnswer {
    // The StatusCode's Value; none without a StatusCode (or without its Value).
    std::optional<std::string> status_code{};
    // The response element's InResponseTo.
    std::optional<std::string> in_response_to{};
    // Every PublicKeyIdentifier element below the response element, at any depth.
    std::vector<std::string> public_key_identifiers{};
    // The codes of the StatusDetail entries, in order.
    std::vector<std::string> error_codes{};
    // The other texts of the status: its StatusMessage, the entries' messages and parameters.
    std::vector<std::string> error_texts{};
};

// None when the response is not the well-formed GenerateCertificateResponse described above.
[[nodiscard]] std::optional<StatedAnswer> stated_answer(XmlElement response);

// What a request is known by: the Id of its request element and its new key's identifier.
struct RequestNames {
    std::string_view id;
    std::string_view public_key_identifier;
};

enum class Refusal : std::uint8_t { refused, kept };

// `refused` only when the answer is a refusal of this request and of nothing it may have left
// behind: the status code exactly status_requester, InResponseTo exactly the request's Id, no
// PublicKeyIdentifier with any text, the new key's identifier (any case) in none of its texts,
// and at least one error code, each of them one that refuses the request for its own content
// (the short list beside the decision: INVALID_CSR), as a first send of it would be refused too.
// No code, or any other (eHealth refuses a request sent twice for its contract or key, already
// taken by the first, and may word it as it likes), keeps the request.
[[nodiscard]] Refusal refusal_of(const StatedAnswer& answer, const RequestNames& request);

// Why generateCertificate gave no answer that can be taken, and whether that is this request's
// refusal: a transport or protocol failure is `kept`, a status failure as refusal_of says.
struct GenerateCertificateFailure {
    CoreError error;
    Refusal refusal = Refusal::kept;
};
using GenerateCertificateReply = std::expected<CheckedReply, GenerateCertificateFailure>;

// A reply text read as read_checked_reply does (the same errors), with the decision.
[[nodiscard]] GenerateCertificateReply read_generate_certificate_reply(std::string_view text,
                                                                       const RequestNames& request);

// Posts a request of signed_generate_certificate_request once (Sending::once) and reads its
// reply as read_generate_certificate_reply does; the new key's identifier names the request.
[[nodiscard]] GenerateCertificateReply send_generate_certificate(RaClient& client,
                                                                 const OutgoingRequest& signed_request,
                                                                 std::string_view public_key_identifier);

} // namespace vellum::core::ra
