/*
 * Builds the reply records of the request commands and their JSON forms: an issued certificate
 * from the keystore written, or a pending request from its sidecar record. finish_outcome ties
 * these together for a fetch outcome. For a pending outcome it describes the request from the
 * record it already holds; otherwise it writes the final keystore at the checkpoint path, which
 * also removes the sidecar, and describes the certificate. JSON keys are camelCase, and an absent
 * optional becomes JSON null rather than a missing key, so the page always receives the same
 * fields.
 */
#include "commands/outcome.h"

#include "core/rfc3339.h"
#include "core/text.h"
#include "crypto/certificate.h"
#include "keystore/final_keystore.h"

namespace vellum::plugin {

namespace {

// Each warning becomes {code, message, parameter}, with parameter null when absent; an empty list
// gives [].
nlohmann::ordered_json warnings_json(const std::vector<core::ra::AntiPatternWarning>& warnings)
{
    auto out = nlohmann::ordered_json::array();
    for (const auto& w : warnings) {
        nlohmann::ordered_json item;
        item["code"] = w.code;
        item["message"] = w.message;
        item["parameter"] = w.parameter ? nlohmann::ordered_json(*w.parameter) : nlohmann::ordered_json(nullptr);
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace

nlohmann::ordered_json issued_certificate_json(const IssuedCertificate& c)
{
    nlohmann::ordered_json j;
    j["p12Path"] = c.p12_path;
    // The whole keystore goes into the reply as base64, next to the path where it was written.
    j["p12Base64"] = c.p12_base64;
    j["subject"] = c.subject;
    j["notAfter"] = c.not_after;
    j["publicKeyIdentifier"] = c.public_key_identifier;
    j["etkToBeActivated"] = c.etk_to_be_activated;
    j["warnings"] = warnings_json(c.warnings);
    return j;
}

nlohmann::ordered_json pending_request_json(const PendingRequest& p)
{
    nlohmann::ordered_json j;
    j["path"] = p.path;
    j["commonName"] = p.common_name;
    j["ssin"] = p.ssin;
    j["firstNames"] = p.first_names;
    j["lastName"] = p.last_name;
    j["publicKeyIdentifier"] = p.public_key_identifier;
    j["automaticallyValidated"] = p.automatically_validated ? nlohmann::ordered_json(*p.automatically_validated)
                                                            : nlohmann::ordered_json(nullptr);
    // The environment goes out as the core's name for it, not as a number.
    j["environment"] = std::string(core::environment_name(p.environment));
    j["createdAt"] = p.created_at;
    return j;
}

nlohmann::ordered_json request_outcome_json(const RequestOutcome& outcome)
{
    nlohmann::ordered_json j;
    // Anything that is not issued is the pending alternative, the only other one in
    // RequestOutcome.
    if (const auto* issued = std::get_if<IssuedOutcome>(&outcome)) {
        j["status"] = "issued";
        j["certificate"] = issued_certificate_json(issued->certificate);
        return j;
    }
    const auto& pending = std::get<PendingRequestOutcome>(outcome);
    j["status"] = "pending";
    j["pending"] = pending_request_json(pending.pending);
    // The reason goes out as its name from the core, and detail is null when the outcome carries
    // none.
    j["reason"] = std::string(core::flow::pending_reason_name(pending.reason));
    j["detail"] = pending.detail ? nlohmann::ordered_json(*pending.detail) : nlohmann::ordered_json(nullptr);
    return j;
}

PendingRequest pending_request_from_sidecar(const std::filesystem::path& keystore_path,
                                            const core::flow::SidecarRecord& record)
{
    PendingRequest p;
    p.path = path_text(keystore_path);
    p.common_name = record.common_name;
    p.ssin = record.ssin;
    p.first_names = record.first_names;
    p.last_name = record.last_name;
    p.public_key_identifier = record.public_key_identifier;
    p.automatically_validated = record.automatically_validated;
    p.environment = record.environment;
    // The record's creation time becomes RFC 3339 UTC text here, the form the page receives.
    p.created_at = core::rfc3339_utc(record.created_at);
    return p;
}

IssuedCertificate issued_certificate(const core::flow::IssuedKeystore& issued,
                                     const std::filesystem::path& keystore_path)
{
    IssuedCertificate c;
    c.p12_path = path_text(keystore_path);
    // The keystore bytes are encoded from the issued data in memory, not read back from the file.
    c.p12_base64 = core::text::base64_encode(issued.keystore);
    c.subject = core::crypto::subject_text(issued.certificate);
    c.not_after = core::crypto::not_after_text(issued.certificate);
    c.public_key_identifier = issued.public_key_identifier;
    c.etk_to_be_activated = issued.etk_to_be_activated;
    c.warnings = issued.warnings;
    return c;
}

PluginResult<RequestOutcome> finish_outcome(core::flow::FlowOutcome outcome, const std::filesystem::path& keystore_path,
                                            const core::flow::SidecarRecord& record, shell::AppHandle& app)
{
    // A pending outcome writes nothing here: the checkpoint keystore and its sidecar stay as they
    // were, so the request is still listed afterwards.
    if (auto* pending = std::get_if<core::flow::PendingOutcome>(&outcome))
        return PendingRequestOutcome{pending_request_from_sidecar(keystore_path, record), pending->reason,
                                     pending->detail};
    // The final keystore is claimed before it has its name and until its sidecar is gone: a
    // discard in another window that finds it meanwhile waits, and then leaves it.
    std::optional<FileClaim> claim;
    const auto& issued = std::get<core::flow::IssuedKeystore>(outcome);
    // A failed write returns its error before any certificate is described; the claim filled in by
    // the write lives until this function returns.
    VELLUM_TRY(write_final_keystore(issued, keystore_path, app, &claim));
    return IssuedOutcome{issued_certificate(issued, keystore_path)};
}

} // namespace vellum::plugin
