/*
 * Thin libxml2 helpers for reading SOAP requests: parsing a body into an owned document, walking
 * element children by local name, and reading text, attributes and serialised XML as std::string.
 * Names are matched on local name alone, and callers compare namespace_uri where a namespace
 * matters. Absent nodes or values come back as empty strings, nullptr or nullopt rather than as
 * errors.
 */
#include "xml_read.h"

#include <climits>

#include <libxml/parser.h>

namespace vellum::sim {

XmlDocPtr parse_request_xml(std::string_view body)
{
    // xmlReadMemory takes an int length, so larger bodies are refused rather than truncated.
    if (body.size() > static_cast<std::size_t>(INT_MAX))
        return nullptr;
    // XML_PARSE_NONET forbids network access while parsing, and parser messages are suppressed.
    // Any parse failure yields a null pointer.
    return XmlDocPtr(xmlReadMemory(body.data(), static_cast<int>(body.size()), "request.xml", nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

std::string local_name(const xmlNode* node)
{
    return node != nullptr && node->name != nullptr ? reinterpret_cast<const char*>(node->name) : "";
}

std::string namespace_uri(const xmlNode* node)
{
    if (node == nullptr || node->ns == nullptr || node->ns->href == nullptr)
        return {};
    return reinterpret_cast<const char*>(node->ns->href);
}

std::vector<xmlNode*> child_elements(const xmlNode* node)
{
    std::vector<xmlNode*> out;
    if (node == nullptr)
        return out;
    // Only element nodes are kept; text, comments and other nodes are skipped.
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE)
            out.push_back(c);
    }
    return out;
}

xmlNode* first_child(const xmlNode* node, std::string_view name)
{
    // This returns the first element with that local name, whatever its namespace.
    for (xmlNode* c : child_elements(node)) {
        if (local_name(c) == name)
            return c;
    }
    return nullptr;
}

std::vector<xmlNode*> children_named(const xmlNode* node, std::string_view name)
{
    std::vector<xmlNode*> out;
    for (xmlNode* c : child_elements(node)) {
        if (local_name(c) == name)
            out.push_back(c);
    }
    return out;
}

std::string text_content(const xmlNode* node)
{
    XmlCharPtr text(xmlNodeGetContent(node));
    return text ? reinterpret_cast<const char*>(text.get()) : "";
}

// nullopt marks an absent child, which callers can tell apart from a present but empty one that
// gives "".
std::optional<std::string> child_text(const xmlNode* node, std::string_view name)
{
    const xmlNode* c = first_child(node, name);
    if (c == nullptr)
        return std::nullopt;
    return text_content(c);
}

std::optional<std::string> attribute(const xmlNode* node, const char* name)
{
    XmlCharPtr value(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    if (!value)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value.get()));
}

// This returns the first element child of the Envelope's first Body, without checking namespaces.
// It returns nullptr when the root is not Envelope, when there is no Body, or when the Body has no
// element.
xmlNode* soap_body_element(xmlDoc* doc)
{
    xmlNode* root = xmlDocGetRootElement(doc);
    if (root == nullptr || local_name(root) != "Envelope")
        return nullptr;
    xmlNode* body = first_child(root, "Body");
    const auto elements = child_elements(body);
    return elements.empty() ? nullptr : elements.front();
}

std::string node_xml(xmlDoc* doc, xmlNode* node)
{
    XmlBufferPtr buf(xmlBufferCreate());
    // Level 0 and format 0 dump the node as it is, without added indentation; any failure yields
    // an empty string.
    if (!buf || xmlNodeDump(buf.get(), doc, node, 0, 0) < 0)
        return {};
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buf.get())),
                       static_cast<std::size_t>(xmlBufferLength(buf.get())));
}

} // namespace vellum::sim
