#pragma once

// The reply records of the request commands, their compact JSON forms, and the reply of a
// fetch outcome with the final keystore it writes.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "base/files.h"
#include "base/plugin_error.h"
#include "crypto/keys.h"
#include "flow/pending.h"
#include "flow/request.h"
#include "ra/records.h"

namespace vellum::plugin {

struct IssuedCertificate {
    std::string p12_path;
    std::string p12_base64;
    std::string subject;
    std::string not_after;
    std::string public_key_identifier;
    bool etk_to_be_activated = false;
    std::vector<core::ra::AntiPatternWarning> warnings;
};

struct PendingRequest {
    std::string path;
    std::string common_name;
    std::string ssin;
    std::string first_names;
    std::string last_name;
    std::string public_key_identifier;
    std::optional<bool> automatically_validated;
    core::Environment environment = core::Environment::production;
    std::string created_at; // RFC 3339, as the sidecar writes it
};

struct IssuedOutcome {
    IssuedCertificate certificate;
};
struct PendingRequestOutcome {
    PendingRequest pending;
    core::flow::PendingReason reason = core::flow::PendingReason::manual_validation;
    std::optional<std::string> detail;
};
using RequestOutcome = std::variant<IssuedOutcome, PendingRequestOutcome>;

[[nodiscard]] nlohmann::ordered_json issued_certificate_json(const IssuedCertificate& certificate);
[[nodiscard]] nlohmann::ordered_json pending_request_json(const PendingRequest& pending);
[[nodiscard]] nlohmann::ordered_json request_outcome_json(const RequestOutcome& outcome);

// The PendingRequest of a checkpointed request (copies of the record's texts).
[[nodiscard]] PendingRequest pending_request_from_sidecar(const std::filesystem::path& keystore_path,
                                                          const core::flow::SidecarRecord& record);

// The IssuedCertificate of a final keystore written at the path.
[[nodiscard]] IssuedCertificate issued_certificate(const core::flow::IssuedKeystore& issued,
                                                   const std::filesystem::path& keystore_path);

// The reply of a fetch outcome: the final keystore written and the sidecar removed
// (write_final_keystore), or the pending request described.
[[nodiscard]] PluginResult<RequestOutcome> finish_outcome(core::flow::FlowOutcome outcome,
                                                          const std::filesystem::path& keystore_path,
                                                          const core::flow::SidecarRecord& record,
                                                          shell::AppHandle& app);

} // namespace vellum::plugin
