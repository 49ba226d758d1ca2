#pragma once

// Reading request documents: a parse that loads nothing from outside, and navigation by
// local name (requests are matched on names, whatever their prefixes).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handles.h"

namespace vellum::sim {

// Parses a request body; no network, no external entities, no DTD loading. Nothing on
// malformed XML.
[[nodiscard]] XmlDocPtr parse_request_xml(std::string_view body);

[[nodiscard]] std::string local_name(const xmlNode* node);
[[nodiscard]] std::string namespace_uri(const xmlNode* node);
[[nodiscard]] std::vector<xmlNode*> child_elements(const xmlNode* node);
[[nodiscard]] xmlNode* first_child(const xmlNode* node, std::string_view name);
[[nodiscard]] std::vector<xmlNode*> children_named(const xmlNode* node, std::string_view name);
[[nodiscard]] std::string text_content(const xmlNode* node);
[[nodiscard]] std::optional<std::string> child_text(const xmlNode* node, std::string_view name);
[[nodiscard]] std::optional<std::string> attribute(const xmlNode* node, const char* name);

// The first element child of the SOAP Body of a document, or null.
[[nodiscard]] xmlNode* soap_body_element(xmlDoc* doc);

// The XML of a node as written in its document (no declaration).
[[nodiscard]] std::string node_xml(xmlDoc* doc, xmlNode* node);

} // namespace vellum::sim
