/*
 * Builds the text of SOAP requests by string concatenation. soap_envelope wraps a request element,
 * and the open_*_tag functions start that element with its namespaces, an Id and the current issue
 * instant. contact_data_xml and person_xml produce the nested records; every user or card value in
 * them goes through xml_escape, and phone numbers go through normalize_phone first, so the escape
 * sees the final text. The require_xml_text overloads check the same fields separately. The
 * builders call none of them and always return a plain string.
 */
#include "ra/request_text.h"

#include <fmt/format.h>

#include "core/text.h"
#include "ra/issue_instant.h"

namespace vellum::core::ra {

std::string soap_envelope(std::string_view element)
{
    std::string out;
    // The fixed wrapper is 141 bytes (107 before the element, 34 after), so 160 spare bytes give a
    // single allocation.
    out.reserve(element.size() + 160);
    out +=
        R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Header/><soapenv:Body>)";
    out += element;
    out += "</soapenv:Body></soapenv:Envelope>";
    return out;
}

std::string open_cert_request_tag(std::string_view element_name, std::string_view message_id)
{
    // issue_instant_now() is read on each call, so two tags built one after the other carry their
    // own instants.
    return fmt::format(
        R"(<v2:{} xmlns:v2="urn:be:fgov:ehealth:certra:protocol:v2" xmlns:core="urn:be:fgov:ehealth:certra:core:v2" xmlns:common="urn:be:fgov:ehealth:commons:core:v2" Id="{}" IssueInstant="{}">)",
        element_name, message_id, issue_instant_now());
}

std::string open_etk_request_tag(std::string_view element_name, std::string_view message_id)
{
    return fmt::format(R"(<v2:{} xmlns:v2="urn:be:fgov:ehealth:etkra:protocol:v2" Id="{}" IssueInstant="{}">)",
                       element_name, message_id, issue_instant_now());
}

std::string xml_escape(std::string_view text)
{
    // One pass gives the same result as replacing & first and then < > " ' in turn.
    std::string out;
    out.reserve(text.size());
    // Each character maps on its own, so an existing entity is escaped again: "a<b & 'c'" becomes
    // "a&lt;b &amp; &apos;c&apos;", and "&lt;" becomes "&amp;lt;".
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string normalize_phone(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Each kept character is copied as its original bytes, so nothing else is re-encoded: "+32
    // 2/123.45.67" becomes "3221234567", while a character such as '(' stays.
    text::for_each_code_point(text, [&](char32_t cp, std::string_view bytes) {
        if (text::is_unicode_space(cp))
            return;
        if (cp == U'+' || cp == U',' || cp == U'-' || cp == U'.' || cp == U'/')
            return;
        out += bytes;
    });
    return out;
}

std::string trim_unicode_space(std::string_view text)
{
    // The trimmed view points into the caller's text, so it is copied into an owned string.
    return std::string(text::trim_space(text));
}

std::string contact_data_xml(std::string_view prefix, const ContactData& contact)
{
    // Children always come in the order EmailPrivate, EmailGeneral, PhonePrivate, PhoneGeneral. An
    // absent optional field emits no element at all, and an empty required field emits an empty
    // element.
    std::string out = fmt::format("<{}:ContactData>", prefix);
    out += fmt::format("<core:EmailPrivate>{}</core:EmailPrivate>",
                       xml_escape(text::trim_space(contact.email_private)));
    if (contact.email_general)
        out += fmt::format("<core:EmailGeneral>{}</core:EmailGeneral>",
                           xml_escape(text::trim_space(*contact.email_general)));
    // The phone is normalised before it is escaped, so the escape applies to the text that is
    // actually sent.
    out += fmt::format("<core:PhonePrivate>{}</core:PhonePrivate>", xml_escape(normalize_phone(contact.phone_private)));
    if (contact.phone_general)
        out += fmt::format("<core:PhoneGeneral>{}</core:PhoneGeneral>",
                           xml_escape(normalize_phone(*contact.phone_general)));
    out += fmt::format("</{}:ContactData>", prefix);
    return out;
}

std::string person_xml(const Person& person, std::string_view prefix, std::string_view name)
{
    std::string out = fmt::format("<{}:{}>", prefix, name);
    out += fmt::format(R"(<common:Id Type="SSIN">{}</common:Id>)", xml_escape(person.ssin));
    // One FirstName element per entry, in order; an empty list emits none, but Id and Name are
    // always present.
    for (const auto& first : person.first_names)
        out += fmt::format("<common:FirstName>{}</common:FirstName>", xml_escape(first));
    out += fmt::format("<common:Name>{}</common:Name>", xml_escape(person.last_name));
    out += fmt::format("</{}:{}>", prefix, name);
    return out;
}

// VELLUM_TRY returns the first failure, so fields are checked in element order and only the first
// bad one is reported; optional fields are checked only when present.
Result<void> require_xml_text(const ContactData& contact)
{
    using text::require_xml_text;
    VELLUM_TRY(require_xml_text("emailPrivate", contact.email_private));
    if (contact.email_general)
        VELLUM_TRY(require_xml_text("emailGeneral", *contact.email_general));
    VELLUM_TRY(require_xml_text("phonePrivate", contact.phone_private));
    if (contact.phone_general)
        VELLUM_TRY(require_xml_text("phoneGeneral", *contact.phone_general));
    return {};
}

Result<void> require_xml_text(const Person& person)
{
    using text::require_xml_text;
    VELLUM_TRY(require_xml_text("the card's national register number", person.ssin));
    // A bad first name stops the check there, before the last name is looked at, and the label
    // does not say which entry failed.
    for (const auto& first : person.first_names)
        VELLUM_TRY(require_xml_text("the card's first names", first));
    VELLUM_TRY(require_xml_text("the card's last name", person.last_name));
    return {};
}

} // namespace vellum::core::ra
