/*
 * Implements the request-text builders and the revocation-reason names. Every piece is produced as
 * text: fixed templates are filled with fmt::format, and each value from the user or the card
 * passes through `xml_escape`. The opening-tag builders read the clock on each call, so every tag
 * gets a fresh IssueInstant. The `require_xml_text` overloads check each raw field in a fixed
 * order and stop at the first failure.
 */
#include "ra/model.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/rfc3339.h"
#include "core/text.h"

namespace vellum::core::ra {

std::string_view revocation_reason_name(RevocationReason reason) noexcept
{
    // Each enumerator returns here, so the fallback below is reached only by a value outside the
    // four.
    switch (reason) {
    case RevocationReason::key_compromise: return "keyCompromise";
    case RevocationReason::affiliation_changed: return "affiliationChanged";
    case RevocationReason::superseded: return "superseded";
    case RevocationReason::cessation_of_operation: return "cessationOfOperation";
    }
    return "keyCompromise";
}

// Case-sensitive linear search over `revocation_reasons`, using the same names as the forward
// mapping; "KeyCompromise" gives nullopt.
std::optional<RevocationReason> revocation_reason_from_name(std::string_view name) noexcept
{
    for (const RevocationReason r : revocation_reasons)
        if (revocation_reason_name(r) == name)
            return r;
    return std::nullopt;
}

std::string soap_envelope(std::string_view element)
{
    std::string out;
    // The fixed wrapper adds 141 characters, so 160 of headroom means the appends need no
    // reallocation.
    out.reserve(element.size() + 160);
    out +=
        R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Header/><soapenv:Body>)";
    out += element;
    out += "</soapenv:Body></soapenv:Envelope>";
    return out;
}

std::string new_message_id()
{
    std::array<unsigned char, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        // A short read is possible, so the loop resumes at `got`; EINTR is retried and any other
        // error throws.
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    // RFC 4122 section 4.4: version 4, variant 10.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // Sets the variant bits: 0xFF becomes 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id = "_";
    id.reserve(37);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id += '-';
        id += hex[b[i] >> 4];
        id += hex[b[i] & 0x0F];
    }
    return id;
}

std::string issue_instant_now()
{
    return rfc3339_utc_millis(std::chrono::system_clock::now(), "Z");
}

// Each call stamps the current time, so two tags built for the same id can differ in IssueInstant.
std::string open_cert_request_tag(std::string_view element_name, std::string_view message_id)
{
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
    // The output is at least as long as the input; each escaped character grows it further.
    out.reserve(text.size());
    // Example: "a<b & 'c'" becomes "a&lt;b &amp; &apos;c&apos;".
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

// Works by code point, so multi-byte space characters are dropped whole and every other
// character's bytes are copied unchanged; for example "+32 (0)2-123.45/67" gives "32(0)21234567",
// with the parentheses kept.
std::string normalize_phone(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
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
    return std::string(text::trim_space(text));
}

// The children always carry the "core:" prefix, whatever `prefix` is. Optional fields are omitted
// when absent, but an empty text still yields its element. E-mails are trimmed and phones
// normalised before escaping, so the escaping applies to the final text.
std::string contact_data_xml(std::string_view prefix, const ContactData& contact)
{
    std::string out = fmt::format("<{}:ContactData>", prefix);
    out += fmt::format("<core:EmailPrivate>{}</core:EmailPrivate>",
                       xml_escape(text::trim_space(contact.email_private)));
    if (contact.email_general)
        out += fmt::format("<core:EmailGeneral>{}</core:EmailGeneral>",
                           xml_escape(text::trim_space(*contact.email_general)));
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
    // The SSIN is escaped but otherwise passed through as the card gives it.
    out += fmt::format(R"(<common:Id Type="SSIN">{}</common:Id>)", xml_escape(person.ssin));
    // One FirstName element per entry, in order; an empty list gives none.
    for (const auto& first : person.first_names)
        out += fmt::format("<common:FirstName>{}</common:FirstName>", xml_escape(first));
    out += fmt::format("<common:Name>{}</common:Name>", xml_escape(person.last_name));
    out += fmt::format("</{}:{}>", prefix, name);
    return out;
}

std::vector<std::string> first_names_list(const eid::EidIdentity& identity)
{
    std::vector<std::string> names{identity.first_names};
    // Blankness is tested on a trimmed view, but the middle name is appended untrimmed.
    if (identity.middle_name && !text::trim_space(*identity.middle_name).empty())
        names.push_back(*identity.middle_name);
    return names;
}

Person person_from_identity(const eid::EidIdentity& identity)
{
    return Person{identity.ssin, first_names_list(identity), identity.last_name};
}

Result<void> require_xml_text(const ContactData& contact)
{
    using text::require_xml_text;
    // The raw texts are checked, before trimming or normalising; VELLUM_TRY returns on the first
    // failing field.
    VELLUM_TRY(require_xml_text("emailPrivate", contact.email_private));
    // Optional fields are checked only when present.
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
    // Each first name is checked separately, and all share one field name in the error.
    for (const auto& first : person.first_names)
        VELLUM_TRY(require_xml_text("the card's first names", first));
    VELLUM_TRY(require_xml_text("the card's last name", person.last_name));
    return {};
}

} // namespace vellum::core::ra
