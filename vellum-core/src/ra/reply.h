#pragma once

// Reading the replies of the registration authorities. Only a well-formed reply is read. The
// SOAP Envelope and Body are those of SOAP 1.1, the Status and its StatusCode those of the
// eHealth commons namespace, each exactly once; the operations' own elements are found by
// local name (prefix and namespace ignored), the first child of that name.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ra/records.h"

struct _xmlDoc;
struct _xmlNode;

namespace vellum::core::ra {

// A view of one element of an XmlDocument; valid while that document lives.
class XmlElement {
public:
    explicit XmlElement(_xmlNode* node) noexcept : m_node(node) {}

    // The local name (no prefix).
    [[nodiscard]] std::string_view local_name() const noexcept;
    // All descendant text concatenated, untrimmed.
    [[nodiscard]] std::string text() const;
    // The attribute with that name and no namespace (a prefixed attribute of that local name
    // belongs to another vocabulary); none when absent.
    [[nodiscard]] std::optional<std::string> attribute(std::string_view name) const;
    // The child elements in document order.
    [[nodiscard]] std::vector<XmlElement> child_elements() const;

    // The libxml2 node, for code of the core that edits the tree.
    [[nodiscard]] _xmlNode* node() const noexcept { return m_node; }

    friend bool operator==(const XmlElement&, const XmlElement&) = default;

private:
    _xmlNode* m_node;
};

// An owned libxml2 document (move-only).
class XmlDocument {
public:
    explicit XmlDocument(_xmlDoc* doc) noexcept : m_doc(doc) {}
    XmlDocument(XmlDocument&& other) noexcept : m_doc(other.m_doc) { other.m_doc = nullptr; }
    XmlDocument& operator=(XmlDocument&& other) noexcept;
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;
    ~XmlDocument();

    [[nodiscard]] std::optional<XmlElement> root() const noexcept;
    [[nodiscard]] _xmlDoc* get() const noexcept { return m_doc; }

private:
    _xmlDoc* m_doc;
};

// What a reply may hold, counted on its text (UTF-8) before the parser sees it: the parser's cost
// grows faster than the text with some of these (each attribute of an element is compared with
// the others, each prefix looked up among the declarations in force), and the tree it builds
// (some 200 bytes an element or attribute) with each. The largest real reply (a list of some
// tens of certificates) holds a few thousand elements and attributes, some ten attributes on
// an element, a few tens of declarations and nests about ten deep; these bounds are far above
// that, and a reply within them is read in some tens of milliseconds whatever its shape.
// Comments and processing instructions count as elements.
inline constexpr std::size_t max_reply_elements = 20000;
inline constexpr std::size_t max_reply_attributes = 50000; // in all, namespace declarations aside
inline constexpr std::size_t max_element_attributes = 32;  // on one element
inline constexpr std::size_t max_reply_declarations = 256; // namespace declarations, in all
inline constexpr std::size_t max_reply_depth = 64;

// Parses a reply, once, up to its first error at most. Fails with `protocol` "cannot parse SOAP
// response: {}": "Got a Null pointer" for an empty text (or a byte order mark alone), "Document too large for i32."
// above 2147483646 bytes, "not well-formed XML (line {}: {parser's first error})" for a text that is not well-formed
// (cut short, followed by more, breaking the namespace rules, or declaring an encoding the parser does not know), and,
// before any parse, "document type declaration not allowed (line {})" (SOAP messages carry none), "more than 20000
// elements (line {})", "more than 50000 attributes (line {})", "more than 32 attributes on an element (line {})", "more
// than 256 namespace declarations (line {})" or "elements nested more than 64 deep (line {})": nothing is read from it.
[[nodiscard]] Result<XmlDocument> parse_response_xml(std::string_view text);

// The one child element of the SOAP 1.1 Body (the operation's response element). Fails with
// `protocol` "empty SOAP response", "SOAP response has no Envelope" (the root is not a SOAP 1.1
// Envelope), "SOAP response has no Body", "SOAP response has more than one Body",
// "SOAP Body is empty" or "SOAP Body has more than one element".
[[nodiscard]] Result<XmlElement> parse_soap_body(const XmlDocument& doc);

// Success when Status/StatusCode@Value is exactly the success URN. Fails with `protocol`
// "response has no Status element", "response has more than one Status element" or
// "Status has more than one StatusCode element", or `status` (code, detail codes, message;
// a StatusCode missing or in another namespace gives the empty code).
[[nodiscard]] Result<void> check_status(XmlElement response);

// The Error/Errors grandchildren of Status/StatusDetail, in order; empty when absent, and when
// the response has not the one Status that check_status reads.
[[nodiscard]] std::vector<StatusDetail> parse_status_detail(XmlElement response);

// One warning per StatusDetail entry, its parameter the value of the first parameter pair.
[[nodiscard]] std::vector<AntiPatternWarning> warnings_from_status_detail(XmlElement response);

// The record of a CertificateInfo element; never fails.
[[nodiscard]] CertificateInfo parse_certificate_info(XmlElement info);

// The first child element with that local name.
[[nodiscard]] std::optional<XmlElement> find_child(XmlElement element, std::string_view name);

// The text content of find_child's element; none when there is no such child.
[[nodiscard]] std::optional<std::string> child_text(XmlElement element, std::string_view name);

// The child elements with that local name, in document order.
[[nodiscard]] std::vector<XmlElement> children_named(XmlElement element, std::string_view name);

// The CertificateInfo children, in document order.
[[nodiscard]] std::vector<XmlElement> certificate_info_elements(XmlElement element);

// A reply parsed, its response element taken and its status found successful.
struct CheckedReply {
    XmlDocument document;
    XmlElement response;
};

// parse_response_xml, parse_soap_body and check_status in turn.
[[nodiscard]] Result<CheckedReply> read_checked_reply(std::string_view text);

} // namespace vellum::core::ra
