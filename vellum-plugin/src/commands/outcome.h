#pragma once

// The reply records of the request commands and their compact JSON forms.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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

// A path as text, characters that are not valid Unicode replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The PendingRequest of a checkpointed request (copies of the record's texts).
[[nodiscard]] PendingRequest pending_request_from_sidecar(const std::filesystem::path& keystore_path,
                                                          const core::flow::SidecarRecord& record);

} // namespace vellum::plugin
