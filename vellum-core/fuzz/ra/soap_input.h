#pragma once

// The operation's response element of a fuzzed reply text, with the document that holds it.

#include <optional>
#include <string_view>

#include "ra/reply.h"

namespace vellum::fuzz {

struct SoapInput {
    core::ra::XmlDocument doc;
    core::ra::XmlElement response;
};

inline std::optional<SoapInput> soap_input(std::string_view text)
{
    auto doc = core::ra::parse_response_xml(text);
    if (!doc)
        return std::nullopt;
    auto response = core::ra::parse_soap_body(*doc);
    if (!response)
        return std::nullopt;
    return SoapInput{std::move(*doc), *response};
}

} // namespace vellum::fuzz
