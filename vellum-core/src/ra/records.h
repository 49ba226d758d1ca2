#pragma once

// The records the registration-authority client takes and gives: what a reply describes, what
// a request carries.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellum::core::ra {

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
    std::vector<std::string> first_names; // the card's first names, then a non-blank middle name
    std::string last_name;

    friend bool operator==(const Person&, const Person&) = default;
};

} // namespace vellum::core::ra
