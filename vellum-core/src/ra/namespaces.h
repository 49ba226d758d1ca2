#pragma once

#include <string_view>

namespace vellum::core::ra {

// Namespaces of the request and reply texts.
inline constexpr std::string_view soapenv_namespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view certra_protocol_namespace = "urn:be:fgov:ehealth:certra:protocol:v2";
inline constexpr std::string_view certra_core_namespace = "urn:be:fgov:ehealth:certra:core:v2";
inline constexpr std::string_view commons_core_namespace = "urn:be:fgov:ehealth:commons:core:v2";
inline constexpr std::string_view etkra_protocol_namespace = "urn:be:fgov:ehealth:etkra:protocol:v2";
// The status code of a successful reply.
inline constexpr std::string_view status_success = "urn:be:fgov:ehealth:2.0:status:Success";

} // namespace vellum::core::ra
