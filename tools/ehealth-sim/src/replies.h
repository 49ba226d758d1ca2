#pragma once

// The text of the simulator's SOAP replies: envelope, response element, eHealth status with
// its detail entries, SOAP faults.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scenario.h"

namespace vellum::sim {

inline constexpr std::string_view kSoapNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kCertRaNs = "urn:be:fgov:ehealth:certra:protocol:v2";
inline constexpr std::string_view kCertRaCoreNs = "urn:be:fgov:ehealth:certra:core:v2";
inline constexpr std::string_view kCommonsNs = "urn:be:fgov:ehealth:commons:core:v2";
inline constexpr std::string_view kEtkRaNs = "urn:be:fgov:ehealth:etkra:protocol:v2";
inline constexpr std::string_view kSuccess = "urn:be:fgov:ehealth:2.0:status:Success";

[[nodiscard]] std::string xml_text(std::string_view value);

struct Status {
    // None leaves the StatusCode out.
    std::optional<std::string> code{kSuccess};
    std::optional<std::string> message{};
    std::vector<DetailEntry> details{};
    // The StatusCode's namespace when it is not the commons one.
    std::optional<std::string> code_namespace{};
};

// <common:Status> with its StatusCode, optional StatusMessage and StatusDetail. Detail entries
// stand as StatusDetail / common:Details / common:Error (Code, Message, Parameters).
[[nodiscard]] std::string status_xml(const Status& status);

// A whole reply: envelope (declaring soapenv and common), the response element of the service
// (v2, and core for CertRa) with Id, IssueInstant and InResponseTo, its Status, then the
// inner XML.
[[nodiscard]] std::string soap_reply(bool etkra, std::string_view response_name, std::string_view in_response_to,
                                     const Status& status, std::string_view inner);

// A SOAP 1.1 fault; a missing code or string leaves that child out.
[[nodiscard]] std::string fault_reply(const std::optional<std::string>& faultcode,
                                      const std::optional<std::string>& faultstring);

// Where the text of the first element of that local name (any prefix) starts in the reply, and
// where it ends; none when there is no such element.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> element_text_span(const std::string& reply,
                                                                                   std::string_view name);

// The reply without the elements of these local names below its response element.
[[nodiscard]] std::string without_elements(const std::string& reply, const std::vector<std::string>& names);

} // namespace vellum::sim
