#include "ra/reply.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "ra/namespaces.h"
#include "ra/xml_detail.h"
#include "ra/xml_ptr.h"

namespace vellum::core::ra {

namespace detail {

void init_libxml()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

namespace {

// The parser's first error: one fault often brings more (a cut text closes every open element
// with an error of its own), and the first is where the text went wrong.
struct FirstError {
    bool seen = false;
    int line = 0;
    std::string message;
    bool document_type = false; // a document type declaration, which ends the parse too
};

FirstError error_of(const xmlError* error)
{
    FirstError e{true, error ? error->line : 0, error && error->message ? error->message : "unknown error"};
    while (!e.message.empty() && (e.message.back() == '\n' || e.message.back() == ' '))
        e.message.pop_back();
    return e;
}

// A parse that does not recover ends at the first error that makes the text not well-formed,
// or not namespace-well-formed: a text of nothing but faults would otherwise cost a report,
// formatted and copied, every few bytes. What xmlStopParser does, less freeing the input, which
// the parser's function that reports the error still points into; every later report is then
// dropped unformatted, and each loop of the parser ends at its next test of the state.
void halt(xmlParserCtxtPtr ctxt) noexcept
{
    ctxt->instate = XML_PARSER_EOF;
    ctxt->disableSAX = 1;
}

void record_first_error(void* user, xmlErrorPtr error)
{
    auto* ctxt = static_cast<xmlParserCtxtPtr>(user);
    auto& first = *static_cast<FirstError*>(ctxt->_private);
    if (!error || error->level < XML_ERR_ERROR)
        return;
    if (!first.seen)
        first = error_of(error);
    if (!ctxt->recovery && (error->level == XML_ERR_FATAL || error->domain == XML_FROM_NAMESPACE))
        halt(ctxt);
}

// The byte scan refuses every document type declaration it sees outside comments, CDATA
// sections and processing instructions; the parser refuses any other it meets before it reads
// a declaration of it, so that no entity is declared and nothing is loaded.
void refuse_document_type(void* user, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto* ctxt = static_cast<xmlParserCtxtPtr>(user);
    auto& first = *static_cast<FirstError*>(ctxt->_private);
    if (!first.seen)
        first = FirstError{true, ctxt->input ? ctxt->input->line : 0, {}, true};
    halt(ctxt);
}

std::size_t line_at(std::string_view text, std::size_t pos)
{
    return 1 +
           static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

// A text of nothing, or of nothing but a byte order mark, is no document at all.
bool holds_nothing(std::string_view text) noexcept
{
    return text.empty() || text == "\xEF\xBB\xBF";
}

enum class Parse : std::uint8_t { to_the_first_error, recovering };

// One parse: the document, and why it is not well-formed when it is not.
ParsedReply parse_once(std::string_view text, Parse mode)
{
    init_libxml();
    if (text.size() > max_parse_size)
        return {nullptr, std::string("Document too large for i32.")};
    std::optional<std::string> fault;
    // The parser takes a NUL byte for the end of the text and would keep what came before it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        fault = fmt::format("not well-formed XML (line {}: Char 0x0 out of allowed range)", line_at(text, nul));
    FirstError first;
    XmlParserCtxtPtr ctxt(xmlNewParserCtxt());
    if (!ctxt)
        return {nullptr, std::string("Got a Null pointer")};
    // libxml2 hands the handler the context's user data, which is the context itself.
    ctxt->_private = &first;
    ctxt->sax->serror = &record_first_error;
    ctxt->sax->internalSubset = &refuse_document_type;
    // No DTD loading, no entity substitution, no network. The text is UTF-8, whatever
    // encoding its declaration names: the transport has read the body in that encoding
    // (reply_text.h), and a text handed over here is one already.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                        (mode == Parse::recovering ? XML_PARSE_RECOVER : 0);
    XmlDocPtr doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options));
    // An undeclared prefix breaks only the namespace rules, but names are then read wrongly.
    if (doc && ctxt->wellFormed && ctxt->nsWellFormed && !first.document_type)
        return {std::move(doc), std::move(fault)};
    if (!fault) {
        if (holds_nothing(text))
            fault = "Got a Null pointer";
        else if (first.document_type)
            fault = fmt::format("document type declaration not allowed (line {})", first.line);
        else {
            if (!first.seen)
                first = error_of(xmlCtxtGetLastError(ctxt.get()));
            fault = fmt::format("not well-formed XML (line {}: {})", first.line, first.message);
        }
    }
    return {std::move(doc), std::move(fault)};
}

bool is_blank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

// Every '<' is taken for the start of a tag whatever surrounds it, and a tag's attributes are
// counted by their '=' outside quoted values up to its '>' (or the next '<', which no value
// holds): the parser reads no element or attribute that this count misses, even in a text that
// is not well-formed, so the bounds hold for what it reads. Markup quoted in a comment, a CDATA
// section or a processing instruction counts too (no real reply has any), but opens and closes
// no element and declares no document type: the depth is exact for a well-formed text, and the
// parser's own depth limit holds for the rest, which is refused anyway (the parse ends at its
// first error, so no quoted region that the parser ends early lets it read on).
std::optional<std::string> reply_shape_fault(std::string_view text)
{
    const std::size_t n = text.size();
    std::size_t elements = 0;
    std::size_t all_attributes = 0;
    std::size_t declarations = 0;
    std::size_t depth = 0;
    std::size_t quoted_end = 0; // the end of the comment, CDATA section or instruction we are in
    const auto refuse = [&](std::string_view what, std::size_t pos) {
        return fmt::format("{} (line {})", what, line_at(text, pos));
    };
    const auto quoted_until = [&](std::size_t from, std::string_view end) {
        const std::size_t e = text.find(end, from);
        return e == std::string_view::npos ? n : e + end.size();
    };
    for (std::size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
        if (lt + 1 >= n)
            break;
        const bool quoted = lt < quoted_end;
        const std::string_view rest = text.substr(lt);
        if (rest[1] == '/') {
            if (!quoted && depth > 0)
                --depth;
            continue;
        }
        if (++elements > max_reply_elements)
            return refuse(fmt::format("more than {} elements", max_reply_elements), lt);
        if (!quoted && rest.starts_with("<!DOCTYPE"))
            return refuse("document type declaration not allowed", lt);
        if (!quoted) {
            if (rest.starts_with("<!--"))
                quoted_end = quoted_until(lt + 4, "-->");
            else if (rest.starts_with("<![CDATA["))
                quoted_end = quoted_until(lt + 9, "]]>");
            else if (rest.starts_with("<?"))
                quoted_end = quoted_until(lt + 2, "?>");
        }
        if (rest[1] == '!' || rest[1] == '?')
            continue;
        std::size_t attributes = 0;
        std::size_t word_begin = lt + 1;
        std::size_t word_end = lt + 1;
        bool in_word = false;
        char quote = 0;
        bool empty = false;
        std::size_t i = lt + 1;
        for (; i < n && text[i] != '<'; ++i) {
            const char c = text[i];
            if (quote) {
                if (c == quote)
                    quote = 0;
                continue;
            }
            if (c == '>') {
                empty = text[i - 1] == '/';
                break;
            }
            if (c == '"' || c == '\'') {
                quote = c;
                in_word = false;
            } else if (c == '=') {
                in_word = false;
                const std::string_view name = text.substr(word_begin, word_end - word_begin);
                if (name == "xmlns" || name.starts_with("xmlns:")) {
                    if (++declarations > max_reply_declarations)
                        return refuse(fmt::format("more than {} namespace declarations", max_reply_declarations), i);
                } else if (++attributes > max_element_attributes) {
                    return refuse(fmt::format("more than {} attributes on an element", max_element_attributes), lt);
                } else if (++all_attributes > max_reply_attributes) {
                    return refuse(fmt::format("more than {} attributes", max_reply_attributes), i);
                }
            } else if (is_blank(c)) {
                in_word = false;
            } else {
                if (!in_word)
                    word_begin = i;
                in_word = true;
                word_end = i + 1;
            }
        }
        if (!quoted && !empty && ++depth > max_reply_depth)
            return refuse(fmt::format("elements nested more than {} deep", max_reply_depth), lt);
        // The inner loop stopped at this tag's end or at the next '<', where the outer goes on.
        lt = (i < n && text[i] == '<') ? i - 1 : i;
    }
    return std::nullopt;
}

ParsedReply parse_reply(std::string_view text)
{
    if (text.size() <= max_parse_size) {
        if (auto refused = reply_shape_fault(text))
            return {nullptr, std::move(refused)};
    }
    return parse_once(text, Parse::to_the_first_error);
}

std::expected<XmlDocPtr, std::string> parse_recover(std::string_view text)
{
    auto parsed = parse_once(text, Parse::recovering);
    if (!parsed.doc)
        return std::unexpected(
            std::string(text.size() > max_parse_size ? "Document too large for i32." : "Got a Null pointer"));
    return std::move(parsed.doc);
}

std::expected<XmlDocPtr, std::string> parse_well_formed(std::string_view text)
{
    auto parsed = parse_once(text, Parse::to_the_first_error);
    if (parsed.fault)
        return std::unexpected(std::move(*parsed.fault));
    return std::move(parsed.doc);
}

xmlNode* first_child_named(xmlNode* parent, std::string_view name) noexcept
{
    if (!parent)
        return nullptr;
    for (xmlNode* c = parent->children; c; c = c->next) {
        if (is_element(c) && as_view(c->name) == name)
            return c;
    }
    return nullptr;
}

std::vector<xmlNode*> children_in(xmlNode* parent, std::string_view ns, std::string_view name)
{
    std::vector<xmlNode*> out;
    if (!parent)
        return out;
    for (xmlNode* c = parent->children; c; c = c->next) {
        if (is_element(c) && as_view(c->name) == name && c->ns && as_view(c->ns->href) == ns)
            out.push_back(c);
    }
    return out;
}

std::string node_text(const xmlNode* node)
{
    XmlCharPtr content(xmlNodeGetContent(node));
    return std::string(as_view(content.get()));
}

} // namespace detail

using detail::as_view;

std::string_view XmlElement::local_name() const noexcept
{
    return as_view(m_node->name);
}

std::string XmlElement::text() const
{
    return detail::node_text(m_node);
}

std::optional<std::string> XmlElement::attribute(std::string_view name) const
{
    for (xmlAttr* a = m_node->properties; a; a = a->next) {
        if (!a->ns && as_view(a->name) == name) {
            XmlCharPtr value(xmlNodeListGetString(m_node->doc, a->children, 1));
            return std::string(as_view(value.get()));
        }
    }
    return std::nullopt;
}

std::vector<XmlElement> XmlElement::child_elements() const
{
    std::vector<XmlElement> out;
    for (xmlNode* c = m_node->children; c; c = c->next) {
        if (detail::is_element(c))
            out.emplace_back(c);
    }
    return out;
}

XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept
{
    if (this != &other) {
        if (m_doc)
            xmlFreeDoc(m_doc);
        m_doc = other.m_doc;
        other.m_doc = nullptr;
    }
    return *this;
}

XmlDocument::~XmlDocument()
{
    if (m_doc)
        xmlFreeDoc(m_doc);
}

std::optional<XmlElement> XmlDocument::root() const noexcept
{
    if (!m_doc)
        return std::nullopt;
    xmlNode* r = xmlDocGetRootElement(m_doc);
    if (!r)
        return std::nullopt;
    return XmlElement(r);
}

Result<XmlDocument> parse_response_xml(std::string_view text)
{
    return detail::document_of(detail::parse_reply(text));
}

Result<XmlElement> parse_soap_body(const XmlDocument& doc)
{
    auto root = doc.root();
    if (!root)
        return std::unexpected(CoreError::protocol("empty SOAP response"));
    xmlNode* envelope = root->node();
    if (as_view(envelope->name) != "Envelope" || !envelope->ns || as_view(envelope->ns->href) != soapenv_namespace)
        return std::unexpected(CoreError::protocol("SOAP response has no Envelope"));
    const auto bodies = detail::children_in(envelope, soapenv_namespace, "Body");
    if (bodies.empty())
        return std::unexpected(CoreError::protocol("SOAP response has no Body"));
    if (bodies.size() > 1)
        return std::unexpected(CoreError::protocol("SOAP response has more than one Body"));
    const auto entries = XmlElement(bodies.front()).child_elements();
    if (entries.empty())
        return std::unexpected(CoreError::protocol("SOAP Body is empty"));
    // Each operation answers with one element; a second would leave open which one counts.
    if (entries.size() > 1)
        return std::unexpected(CoreError::protocol("SOAP Body has more than one element"));
    return entries.front();
}

std::optional<XmlElement> find_child(XmlElement element, std::string_view name)
{
    xmlNode* c = detail::first_child_named(element.node(), name);
    if (!c)
        return std::nullopt;
    return XmlElement(c);
}

std::optional<std::string> child_text(XmlElement element, std::string_view name)
{
    auto c = find_child(element, name);
    if (!c)
        return std::nullopt;
    return c->text();
}

std::vector<XmlElement> children_named(XmlElement element, std::string_view name)
{
    std::vector<XmlElement> out;
    for (xmlNode* c = element.node()->children; c; c = c->next) {
        if (detail::is_element(c) && as_view(c->name) == name)
            out.emplace_back(c);
    }
    return out;
}

std::vector<XmlElement> certificate_info_elements(XmlElement element)
{
    return children_named(element, "CertificateInfo");
}

namespace {

// The one Status of a response element; a second one would leave open which of them counts.
Result<XmlElement> status_element(XmlElement response)
{
    const auto statuses = detail::children_in(response.node(), commons_core_namespace, "Status");
    if (statuses.empty())
        return std::unexpected(CoreError::protocol("response has no Status element"));
    if (statuses.size() > 1)
        return std::unexpected(CoreError::protocol("response has more than one Status element"));
    return XmlElement(statuses.front());
}

} // namespace

std::vector<StatusDetail> parse_status_detail(XmlElement response)
{
    std::vector<StatusDetail> out;
    auto status = status_element(response);
    if (!status)
        return out;
    auto detail_element = find_child(*status, "StatusDetail");
    if (!detail_element)
        return out;
    for (XmlElement child : detail_element->child_elements()) {
        for (XmlElement entry : child.child_elements()) {
            if (entry.local_name() != "Error" && entry.local_name() != "Errors")
                continue;
            StatusDetail d;
            d.code = child_text(entry, "Code").value_or("");
            d.message = child_text(entry, "Message").value_or("");
            for (XmlElement p : children_named(entry, "Parameters"))
                d.parameters.emplace_back(child_text(p, "Name").value_or(""), child_text(p, "Value").value_or(""));
            out.push_back(std::move(d));
        }
    }
    return out;
}

std::vector<AntiPatternWarning> warnings_from_status_detail(XmlElement response)
{
    std::vector<AntiPatternWarning> out;
    for (auto& d : parse_status_detail(response)) {
        std::optional<std::string> parameter;
        if (!d.parameters.empty())
            parameter = std::move(d.parameters.front().second);
        out.push_back(AntiPatternWarning{std::move(d.code), std::move(d.message), std::move(parameter)});
    }
    return out;
}

Result<void> check_status(XmlElement response)
{
    const XmlElement status = VELLUM_TRY(status_element(response));
    const auto codes_found = detail::children_in(status.node(), commons_core_namespace, "StatusCode");
    if (codes_found.size() > 1)
        return std::unexpected(CoreError::protocol("Status has more than one StatusCode element"));
    std::string code;
    if (!codes_found.empty())
        code = XmlElement(codes_found.front()).attribute("Value").value_or("");
    if (code == status_success)
        return {};
    auto details = parse_status_detail(response);
    std::vector<std::string> codes;
    std::string message;
    for (const auto& d : details) {
        codes.push_back(d.code);
        if (!message.empty())
            message += "; ";
        message += d.code;
        message += ": ";
        message += d.message;
    }
    if (details.empty())
        message = child_text(status, "StatusMessage").value_or("");
    return std::unexpected(CoreError::status(std::move(code), std::move(codes), std::move(message)));
}

CertificateInfo parse_certificate_info(XmlElement info)
{
    auto flag = [&](std::string_view name) { return child_text(info, name) == std::optional<std::string>("true"); };
    CertificateInfo c;
    c.requested_date = child_text(info, "RequestedDate");
    c.public_key_identifier = child_text(info, "PublicKeyIdentifier").value_or("");
    c.authentication_certificate_status = child_text(info, "AuthenticationCertificateStatus").value_or("");
    c.etk_status = child_text(info, "ETKStatus").value_or("");
    c.automatically_validated = flag("AutomaticallyValidated");
    c.revocable = flag("Revocable");
    c.replaceable = flag("Replaceable");
    c.replacement_period_start_date = child_text(info, "ReplacementPeriodStartDate");
    if (auto details = find_child(info, "AuthenticationCertificateDetails")) {
        c.serial_number = child_text(*details, "SerialNumber");
        c.dn = child_text(*details, "DN");
        c.issuer_dn = child_text(*details, "IssuerDN");
        c.valid_not_before = child_text(*details, "ValidNotBefore");
        c.valid_not_after = child_text(*details, "ValidNotAfter");
    }
    for (XmlElement usage : children_named(info, "BaseServiceUsage"))
        c.base_service_usages.push_back(usage.text());
    return c;
}

Result<CheckedReply> read_checked_reply(std::string_view text)
{
    return detail::checked_reply_of(detail::parse_reply(text));
}

namespace detail {

Result<XmlDocument> document_of(ParsedReply parsed)
{
    if (parsed.fault)
        return std::unexpected(CoreError::protocol(fmt::format("cannot parse SOAP response: {}", *parsed.fault)));
    return XmlDocument(parsed.doc.release());
}

Result<CheckedReply> checked_reply_of(ParsedReply parsed)
{
    XmlDocument doc = VELLUM_TRY(document_of(std::move(parsed)));
    auto response = VELLUM_TRY(parse_soap_body(doc));
    VELLUM_TRY(check_status(response));
    return CheckedReply{std::move(doc), response};
}

} // namespace detail

} // namespace vellum::core::ra
