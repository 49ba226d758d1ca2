#pragma once

// The text builders from which every CertRa v2 / EtkRa v2 request is assembled. Requests are
// built as text from fixed templates; every value of the user or the card goes through
// `xml_escape`. None of the builders fails.

#include <string>
#include <string_view>

#include "core/error.h"
#include "ra/records.h"

namespace vellum::core::ra {

// `<soapenv:Envelope xmlns:soapenv="..."><soapenv:Header/><soapenv:Body>{element}</soapenv:Body></soapenv:Envelope>`,
// no XML declaration, no white space.
[[nodiscard]] std::string soap_envelope(std::string_view element);

// The opening tag of a CertRa request element (declares v2, core and common), with the Id
// and a fresh IssueInstant.
[[nodiscard]] std::string open_cert_request_tag(std::string_view element_name, std::string_view message_id);

// The opening tag of an EtkRa request element (declares v2 only).
[[nodiscard]] std::string open_etk_request_tag(std::string_view element_name, std::string_view message_id);

// Escapes & < > " ' as the five predefined entities; an input ampersand is escaped once.
[[nodiscard]] std::string xml_escape(std::string_view text);

// Removes every Unicode white-space character and each of "+,-./"; everything else stays.
[[nodiscard]] std::string normalize_phone(std::string_view text);

// Trims Unicode white space at both ends (the set of `normalize_phone`).
[[nodiscard]] std::string trim_unicode_space(std::string_view text);

// `<{prefix}:ContactData>` with the core:EmailPrivate, [EmailGeneral], PhonePrivate,
// [PhoneGeneral] children; e-mails trimmed, phones normalised, all escaped.
[[nodiscard]] std::string contact_data_xml(std::string_view prefix, const ContactData& contact);

// `<{prefix}:{name}>` with common:Id Type="SSIN", one common:FirstName per entry and common:Name.
[[nodiscard]] std::string person_xml(const Person& person, std::string_view prefix, std::string_view name);

// ---- what XML 1.0 can carry (see text::require_xml_text) ----
// The four texts, named as the page names them (emailPrivate, emailGeneral, phonePrivate,
// phoneGeneral).
[[nodiscard]] Result<void> require_xml_text(const ContactData& contact);
// The card's texts (national register number, first names, last name).
[[nodiscard]] Result<void> require_xml_text(const Person& person);

} // namespace vellum::core::ra
