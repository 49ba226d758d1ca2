#pragma once

// libxml2 helpers shared by the reply reader, the transport and XML-DSig (internal).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ra/reply.h"
#include "ra/xml_ptr.h"

namespace vellum::core::ra::detail {

// Initialises libxml2 once per process (safe to call from any thread).
void init_libxml();

// The largest text the parser accepts (its length is an int).
inline constexpr std::size_t max_parse_size = 2147483646;

// Parses a UTF-8 text (an encoding declaration is not followed) with RECOVER | NOERROR |
// NOWARNING | NONET: whatever the parser makes of it, for code that must see a text that is not
// well-formed read. The error is "Got a Null pointer" (no document) or "Document too large for
// i32.".
[[nodiscard]] std::expected<XmlDocPtr, std::string> parse_recover(std::string_view text);

// Parses a UTF-8 text without recovering, up to its first error at most: a text that is not
// well-formed XML, or breaks the namespace rules, fails with "not well-formed XML (line {}:
// {parser's first error})", an empty one with "Got a Null pointer".
[[nodiscard]] std::expected<XmlDocPtr, std::string> parse_well_formed(std::string_view text);

// A reply text parsed once, for the SOAP fault check and for the reply reader both.
struct ParsedReply {
    // The document of a well-formed text; null for any other, and when the text was refused
    // before any parse.
    XmlDocPtr doc;
    // Why nothing is to be read from it (parse_response_xml's texts); none for a well-formed
    // text within the bounds.
    std::optional<std::string> fault;
};

// The bounds of reply.h and the refusal of a document type declaration, checked on the bytes
// in one pass, then one parse as parse_well_formed's: a text that is not well-formed has no
// document, so no fault is read from it either.
[[nodiscard]] ParsedReply parse_reply(std::string_view text);

// The bounds' or the declaration's refusal of a reply text, before any parse.
[[nodiscard]] std::optional<std::string> reply_shape_fault(std::string_view text);

// The parsed reply's document, or `protocol` "cannot parse SOAP response: {fault}".
[[nodiscard]] Result<XmlDocument> document_of(ParsedReply parsed);

// parse_soap_body and check_status on the parsed reply, or `protocol` "cannot parse SOAP
// response: {fault}".
[[nodiscard]] Result<CheckedReply> checked_reply_of(ParsedReply parsed);

[[nodiscard]] inline std::string_view as_view(const xmlChar* s) noexcept
{
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view{};
}

[[nodiscard]] inline const xmlChar* as_xml(const char* s) noexcept
{
    return reinterpret_cast<const xmlChar*>(s);
}

[[nodiscard]] inline bool is_element(const xmlNode* n) noexcept
{
    return n && n->type == XML_ELEMENT_NODE;
}

// First child element whose local name is `name`.
[[nodiscard]] xmlNode* first_child_named(xmlNode* parent, std::string_view name) noexcept;

// The child elements in namespace `ns` whose local name is `name`, in document order.
[[nodiscard]] std::vector<xmlNode*> children_in(xmlNode* parent, std::string_view ns, std::string_view name);

// xmlNodeGetContent as an owned text (empty when it gives nothing).
[[nodiscard]] std::string node_text(const xmlNode* node);

} // namespace vellum::core::ra::detail
