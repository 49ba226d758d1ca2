/*
 * Builds the simulator's SOAP reply texts by plain string formatting: xml_text escapes each
 * inserted value, status_xml renders a Status, soap_reply wraps it with a fresh Id and the current
 * time in the envelope and response element, and fault_reply builds a SOAP fault. Two helpers work
 * on a finished reply. without_elements parses it again with libxml2 and drops elements by local
 * name below the body's response element. element_text_span finds an element's character data by
 * scanning the raw text, without parsing.
 */
#include "replies.h"

#include <cctype>

#include <fmt/format.h>

#include "pki.h"
#include "xml_read.h"

namespace vellum::sim {

// Escapes the four characters that could end character data or a double-quoted attribute; the
// apostrophe is kept, which holds because every attribute written here is in double quotes.
// Example: `a<"b"` becomes `a&lt;&quot;b&quot;`.
std::string xml_text(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string status_xml(const Status& status)
{
    std::string out = "<common:Status>";
    // A code with its own namespace goes in an element declaring that namespace on the spot under
    // the prefix other; a code alone is a commons StatusCode; with no code, neither element is
    // written.
    if (status.code && status.code_namespace) {
        out += fmt::format("<other:StatusCode xmlns:other=\"{}\" Value=\"{}\"/>", xml_text(*status.code_namespace),
                           xml_text(*status.code));
    } else if (status.code) {
        out += fmt::format("<common:StatusCode Value=\"{}\"/>", xml_text(*status.code));
    }
    if (status.message) {
        out += fmt::format("<common:StatusMessage>{}</common:StatusMessage>", xml_text(*status.message));
    }
    if (!status.details.empty()) {
        out += "<common:StatusDetail><common:Details>";
        for (const auto& d : status.details) {
            // A bare entry yields an empty Error with no Code or Message, and its parameters are
            // not written.
            if (d.bare) {
                out += "<common:Error/>";
                continue;
            }
            out += fmt::format("<common:Error><common:Code>{}</common:Code><common:Message>{}</common:Message>",
                               xml_text(d.code), xml_text(d.message));
            // Each parameter becomes its own Parameters element with one Name and one Value, after
            // the Error's Message.
            for (const auto& [name, value] : d.parameters) {
                out += fmt::format(
                    "<common:Parameters><common:Name>{}</common:Name><common:Value>{}</common:Value></common:Parameters>",
                    xml_text(name), xml_text(value));
            }
            out += "</common:Error>";
        }
        out += "</common:Details></common:StatusDetail>";
    }
    out += "</common:Status>";
    return out;
}

std::string soap_reply(bool etkra, std::string_view response_name, std::string_view in_response_to,
                       const Status& status, std::string_view inner)
{
    // The leading underscore keeps the Id a valid NCName, which cannot start with a digit as the
    // hex may; 16 random bytes give 32 hex digits, so the Id has 33 characters.
    const std::string id = "_" + hex_upper(random_bytes(16));
    // EtkRa replies declare only v2; CertRa replies also declare core, so the inner XML may use
    // that prefix.
    const std::string declarations = etkra ? fmt::format("xmlns:v2=\"{}\"", kEtkRaNs)
                                           : fmt::format("xmlns:v2=\"{}\" xmlns:core=\"{}\"", kCertRaNs, kCertRaCoreNs);
    // response_name and inner are inserted unescaped: the caller must pass a valid element name
    // and well-formed XML.
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<soapenv:Envelope xmlns:soapenv=\"{}\" xmlns:common=\"{}\"><soapenv:Body>"
                       "<v2:{} {} Id=\"{}\" IssueInstant=\"{}\" InResponseTo=\"{}\">{}{}</v2:{}>"
                       "</soapenv:Body></soapenv:Envelope>\n",
                       kSoapNs, kCommonsNs, response_name, declarations, id, now_text(), xml_text(in_response_to),
                       status_xml(status), inner, response_name);
}

std::string fault_reply(const std::optional<std::string>& faultcode, const std::optional<std::string>& faultstring)
{
    std::string inner;
    if (faultcode)
        inner += fmt::format("<faultcode>{}</faultcode>", xml_text(*faultcode));
    if (faultstring)
        inner += fmt::format("<faultstring>{}</faultstring>", xml_text(*faultstring));
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<soapenv:Envelope xmlns:soapenv=\"{}\"><soapenv:Body><soapenv:Fault>{}"
                       "</soapenv:Fault></soapenv:Body></soapenv:Envelope>\n",
                       kSoapNs, inner);
}

namespace {

// Matching is by local name alone, at any depth; a removed element takes its subtree with it, and
// only kept children are searched further.
void remove_named(xmlNode* node, const std::vector<std::string>& names)
{
    for (xmlNode* c : child_elements(node)) {
        if (std::find(names.begin(), names.end(), local_name(c)) != names.end()) {
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        } else {
            remove_named(c, names);
        }
    }
}

} // namespace

std::string without_elements(const std::string& reply, const std::vector<std::string>& names)
{
    // Any failure (an unparsable reply, no body element, a failed dump) gives back the reply
    // unchanged rather than an error.
    XmlDocPtr doc = parse_request_xml(reply);
    if (!doc)
        return reply;
    xmlNode* response = soap_body_element(doc.get());
    if (response == nullptr)
        return reply;
    remove_named(response, names);
    xmlChar* mem = nullptr;
    int size = 0;
    // The whole tree is serialised afresh, so the result is libxml2's rendering of the document,
    // not the original text with pieces cut out.
    xmlDocDumpMemoryEnc(doc.get(), &mem, &size, "UTF-8");
    // The owner frees the buffer libxml2 allocated on every return path.
    XmlCharPtr owner(mem);
    return owner ? std::string(reinterpret_cast<const char*>(mem), static_cast<std::size_t>(size)) : reply;
}

std::optional<std::pair<std::size_t, std::size_t>> element_text_span(const std::string& reply, std::string_view name)
{
    const auto is_name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
    };
    // Each '<' is tried as a start tag; closing tags, comments and declarations have an empty name
    // here, since '/', '!' and '?' are not name characters, so they never match.
    for (std::size_t at = reply.find('<'); at != std::string::npos; at = reply.find('<', at + 1)) {
        std::size_t start = at + 1;
        std::size_t end = start;
        while (end < reply.size() && (is_name_char(reply[end]) || reply[end] == ':'))
            ++end;
        std::string_view tag(reply.data() + start, end - start);
        // Any prefix is dropped: `<v2:Token>` matches the name Token.
        if (const auto colon = tag.rfind(':'); colon != std::string_view::npos)
            tag.remove_prefix(colon + 1);
        // The name must be followed directly by '>' or a space, so `<TokenX>` does not match
        // Token.
        if (tag != name || end >= reply.size() || (reply[end] != '>' && reply[end] != ' '))
            continue;
        const std::size_t open_end = reply.find('>', end);
        // A self-closing element has no text; the scan goes on with the next '<'.
        if (open_end == std::string::npos || reply[open_end - 1] == '/')
            continue;
        // The span runs to the next '<', whatever it opens. Example: for `<a:Token>abc</a:Token>`
        // at the start of the reply, '>' is at 8 and the result is {9, 12}; with no later '<', the
        // span runs to the end of the reply.
        const std::size_t text_end = reply.find('<', open_end + 1);
        return std::pair{open_end + 1, text_end == std::string::npos ? reply.size() : text_end};
    }
    return std::nullopt;
}

} // namespace vellum::sim
