#pragma once

// What the simulated registration authority remembers: requested and issued certificates,
// their ETKs and the contracts it handed out. Kept as JSON in the state directory, so that
// a restarted simulator still knows its certificates.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellum::sim {

struct EtkRecord {
    std::string status = "NOT_REQUESTED"; // NOT_REQUESTED, IN_REQUEST, WAIT_FOR_ACTIVATION, VALID_ACTIVE, REVOKED
    std::string challenge_serial;         // base64 of the 16 bytes
    std::string public_key;               // base64 DER SubjectPublicKeyInfo of the registered ETK
    std::string certificate;              // base64 DER of the registered ETK certificate
    // The key of the registration under way, until its completion. An ETK already registered
    // keeps its status and key meanwhile: a status alone never tells which key is registered.
    std::string started_public_key;
};

// A text in one language (xml:lang).
struct LocalisedText {
    std::string lang;
    std::string text;

    friend bool operator==(const LocalisedText&, const LocalisedText&) = default;
};

struct CertificateRecord {
    std::string public_key_identifier;
    std::string ssin;
    std::vector<std::string> first_names;
    std::string last_name;
    // The request's contact data: (element name, text) in request order.
    std::vector<std::pair<std::string, std::string>> contact_data;
    std::string dn;
    std::string requested_date;
    std::string status = "IN_PROGRESS"; // IN_PROGRESS, VALID_ACTIVE, REVOKED
    bool automatically_validated = true;
    bool approved = false;
    int get_certificate_calls = 0;
    int deliver_after = 0;
    std::string public_key;  // base64 DER SubjectPublicKeyInfo of the CSR
    std::string certificate; // base64 DER once issued
    std::vector<std::string> base_service_usages;
    std::string revocation_reason;
    EtkRecord etk;
    // Fields of the CertificateInfo reply that a test has set by hand (replaceable,
    // replacementPeriodStartDate, validNotAfter, revocable, ...); they win over computed ones.
    nlohmann::json info_overrides = nlohmann::json::object();
};

// A contract handed out and not yet carried back. The id is the simulator's own key: the
// contract itself carries none.
struct ContractRecord {
    std::string id;
    std::string kind; // "certificate" or "revocation"
    std::string dn;
    std::string ssin; // the signer's
    std::vector<std::string> first_names;
    std::string last_name;
    std::string public_key_identifier; // revocation only
    std::string reason;                // revocation only
    std::vector<LocalisedText> texts;
};

class Store {
public:
    // Loads <dir>/state.json when it exists; an empty store otherwise.
    [[nodiscard]] static std::optional<Store> open(const std::filesystem::path& dir, std::string& error);

    [[nodiscard]] bool save(std::string& error) const;

    [[nodiscard]] CertificateRecord* find(const std::string& public_key_identifier);

    std::vector<CertificateRecord> certificates;
    std::map<std::string, ContractRecord> contracts;

    [[nodiscard]] nlohmann::json to_json() const;

private:
    std::filesystem::path m_file;
};

void to_json(nlohmann::json& j, const LocalisedText& r);
void from_json(const nlohmann::json& j, LocalisedText& r);
void to_json(nlohmann::json& j, const EtkRecord& r);
void from_json(const nlohmann::json& j, EtkRecord& r);
void to_json(nlohmann::json& j, const CertificateRecord& r);
void from_json(const nlohmann::json& j, CertificateRecord& r);
void to_json(nlohmann::json& j, const ContractRecord& r);
void from_json(const nlohmann::json& j, ContractRecord& r);

} // namespace vellum::sim
