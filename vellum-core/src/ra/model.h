#pragma once

// Records of the registration-authority client and the text builders from which every
// CertRa v2 / EtkRa v2 request is assembled. Requests are built as text from fixed
// templates; every value of the user or the card goes through `xml_escape`.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "eid/identity.h"

namespace vellum::core::ra {

// Namespaces of the request and reply texts.
inline constexpr std::string_view soapenv_namespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view certra_protocol_namespace = "urn:be:fgov:ehealth:certra:protocol:v2";
inline constexpr std::string_view certra_core_namespace = "urn:be:fgov:ehealth:certra:core:v2";
inline constexpr std::string_view commons_core_namespace = "urn:be:fgov:ehealth:commons:core:v2";
inline constexpr std::string_view etkra_protocol_namespace = "urn:be:fgov:ehealth:etkra:protocol:v2";
// The status code of a successful reply.
inline constexpr std::string_view status_success = "urn:be:fgov:ehealth:2.0:status:Success";

// A warning the certificate service returns with a request (from a StatusDetail entry); kept in
// the pending-request sidecar and shown with the result.
struct AntiPatternWarning {
    std::string code;
    std::string message;
    std::optional<std::string> parameter;

    friend bool operator==(const AntiPatternWarning&, const AntiPatternWarning&) = default;
};

// One entry of a reply's StatusDetail. Missing Code, Message, Name or Value give empty texts.
struct StatusDetail {
    std::string code;
    std::string message;
    std::vector<std::pair<std::string, std::string>> parameters; // (name, value)

    friend bool operator==(const StatusDetail&, const StatusDetail&) = default;
};

// A certificate as the certificate service describes it (a CertificateInfo element). Texts are
// element text contents, untrimmed; the booleans are true only for the exact text "true".
struct CertificateInfo {
    std::optional<std::string> requested_date;
    std::string public_key_identifier;
    std::string authentication_certificate_status;
    std::string etk_status;
    bool automatically_validated = false;
    bool revocable = false;
    bool replaceable = false;
    std::optional<std::string> replacement_period_start_date;
    // The next five come from the first AuthenticationCertificateDetails child.
    std::optional<std::string> serial_number;
    std::optional<std::string> dn;
    std::optional<std::string> issuer_dn;
    std::optional<std::string> valid_not_before;
    std::optional<std::string> valid_not_after;
    std::vector<std::string> base_service_usages;

    friend bool operator==(const CertificateInfo&, const CertificateInfo&) = default;
};

// A contract lifted out of a generateContract / generateRevocationContract reply: standalone
// XML of the new Contract element, and the text of its DN child (untrimmed).
struct ContractDocument {
    std::string contract;
    std::string dn;

    friend bool operator==(const ContractDocument&, const ContractDocument&) = default;
};

// The class of the platform's version text.
enum class ManagerVersion : std::uint8_t {
    rsa_2048 = 0,        // "2023.2.0": new authentication key RSA 2048
    ec_p384 = 1,         // "2025.1.0": new authentication key EC P-384
    update_required = 2, // anything else
};

// Why a certificate is revoked; the names are the request element's texts.
enum class RevocationReason : std::uint8_t {
    key_compromise = 0,
    affiliation_changed = 1,
    superseded = 2,
    cessation_of_operation = 3,
};

// Every reason, in the order the page's decoding faults list their names.
inline constexpr std::array<RevocationReason, 4> revocation_reasons = {RevocationReason::key_compromise,
                                                                       RevocationReason::affiliation_changed,
                                                                       RevocationReason::superseded,
                                                                       RevocationReason::cessation_of_operation};

// "keyCompromise", "affiliationChanged", "superseded", "cessationOfOperation": the request
// element's texts and the page's names.
[[nodiscard]] std::string_view revocation_reason_name(RevocationReason reason) noexcept;
[[nodiscard]] std::optional<RevocationReason> revocation_reason_from_name(std::string_view name) noexcept;

// Contact data of a certificate request (from the page's ContactDataDto, texts unchanged).
struct ContactData {
    std::string email_private;
    std::optional<std::string> email_general;
    std::string phone_private;
    std::optional<std::string> phone_general;

    friend bool operator==(const ContactData&, const ContactData&) = default;
};

// A natural person as the certificate service names him.
struct Person {
    std::string ssin;
    std::vector<std::string> first_names; // from first_names_list
    std::string last_name;

    friend bool operator==(const Person&, const Person&) = default;
};

// ---- text builders (none of them fails) ----

// `<soapenv:Envelope xmlns:soapenv="..."><soapenv:Header/><soapenv:Body>{element}</soapenv:Body></soapenv:Envelope>`,
// no XML declaration, no white space.
[[nodiscard]] std::string soap_envelope(std::string_view element);

// "_" + a random version-4 UUID, lower-case hyphenated (37 characters), from getrandom(2).
// Throws std::system_error only if the kernel's random source cannot deliver 16 bytes.
[[nodiscard]] std::string new_message_id();

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (always three fraction digits).
[[nodiscard]] std::string issue_instant_now();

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

// The first-names text unchanged, then the middle name when present and not blank.
[[nodiscard]] std::vector<std::string> first_names_list(const eid::EidIdentity& identity);

// A Person from the card's identity (ssin, first_names_list, last name).
[[nodiscard]] Person person_from_identity(const eid::EidIdentity& identity);

// ---- what XML 1.0 can carry (see text::require_xml_text) ----
// The four texts, named as the page names them (emailPrivate, emailGeneral, phonePrivate,
// phoneGeneral).
[[nodiscard]] Result<void> require_xml_text(const ContactData& contact);
// The card's texts (national register number, first names, last name).
[[nodiscard]] Result<void> require_xml_text(const Person& person);

} // namespace vellum::core::ra
