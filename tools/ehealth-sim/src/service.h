#pragma once

// The simulated CertRa v2 and EtkRa v2 services: one entry point per HTTP request, the
// state they act on, the scenario controls and the record of every request received.
// Every public member locks the service; the HTTP server may call from any thread.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pki.h"
#include "scenario.h"
#include "signature.h"
#include "store.h"

namespace vellum::sim {

struct HttpReply {
    int status = 200;
    std::string content_type = "text/xml; charset=utf-8";
    std::string body;
    // How the server delivers it (injections): after a pause, not at all (the connection
    // closed before its first byte), or cut (the headers announce the whole body; the
    // connection closes after that many bytes of it).
    std::chrono::seconds delay{0};
    bool hang_up = false;
    std::optional<std::size_t> close_after{};
};

class Service {
public:
    // second_ca: the CA under the same name that issues the certificates of foreign_ca_certificate.
    Service(Authority ca, Authority second_ca, SignatureVerifier verifier, Store store, Scenario scenario);

    // A POST to a service path ("/CertRa/v2" or "/EtkRa/v2").
    [[nodiscard]] HttpReply soap(const std::string& path, const std::string& soap_action, const std::string& body);
    // GET of the version file.
    [[nodiscard]] HttpReply version_file();

    // Control endpoint.
    [[nodiscard]] nlohmann::json requests(const std::string& operation_filter);
    void clear_requests();
    [[nodiscard]] nlohmann::json state();
    [[nodiscard]] nlohmann::json scenario();
    [[nodiscard]] std::optional<std::string> apply_settings(const nlohmann::json& j);
    [[nodiscard]] std::optional<std::string> add_injections(const nlohmann::json& j);
    void clear_injections();
    // Approves pending manual requests: the one named, or all when the identifier is empty.
    [[nodiscard]] std::optional<std::string> approve(const std::string& public_key_identifier);
    // Sets CertificateInfo fields and record fields (status, etkStatus) of one certificate.
    [[nodiscard]] std::optional<std::string> update_certificate(const std::string& public_key_identifier,
                                                                const nlohmann::json& j);
    // Back to the start-up scenario, no injections, no recorded requests (state is kept).
    void reset();

private:
    struct Outcome;
    struct Request;
    // A SOAP operation: its request element, its service, the signer it needs, its handler.
    struct Operation;

    // soap() with the service locked.
    HttpReply answer(const std::string& path, const std::string& soap_action, const std::string& body);
    [[nodiscard]] static const Operation* operation_for_element(const std::string& element);
    Outcome get_actor_qualities(Request& r);
    Outcome generate_contract(Request& r);
    Outcome generate_certificate(Request& r);
    Outcome get_certificate(Request& r);
    Outcome generate_revocation_contract(Request& r);
    Outcome revoke(Request& r);
    Outcome certificate_info_for_citizen(Request& r);
    Outcome certificate_info_for_authentication_certificate(Request& r);
    Outcome start_etk_registration(Request& r);
    Outcome complete_etk_registration(Request& r);
    Outcome activate_etk(Request& r);

    CertificateRecord* signer_record(Request& r, Outcome& failure);
    bool issue(CertificateRecord& record, std::string& error);
    // The certificate that an injection has getCertificate deliver in the sound one's place
    // (Base64 DER), or none.
    Expected<std::optional<std::string>> misissued_certificate(const Request& r, const CertificateRecord& record);
    std::string certificate_info_xml(const CertificateRecord& record);
    void persist();

    std::mutex m_mutex;
    Authority m_ca;
    Authority m_second_ca;
    SignatureVerifier m_verifier;
    Store m_store;
    Scenario m_scenario;
    Scenario m_initial_scenario;
    // The sound certificates of requests that were delivered a misissued one, by public key
    // identifier; the next getCertificate without injection delivers them again.
    std::map<std::string, std::string> m_sound_certificates;
    nlohmann::json m_requests = nlohmann::json::array();
    int m_sequence = 0;
};

} // namespace vellum::sim
