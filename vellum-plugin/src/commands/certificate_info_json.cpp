/*
 * Renders a CertificateInfo as the JSON object the page receives, every key always present.
 */
#include "commands/certificate_info_json.h"

#include <optional>
#include <string>

namespace vellum::plugin {

namespace {

// An absent value becomes JSON null rather than a missing key.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text)
{
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

} // namespace

nlohmann::ordered_json certificate_info_json(const core::ra::CertificateInfo& info)
{
    // ordered_json keeps insertion order, so the order of the assignments below is the key order
    // the page sees.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["requestedDate"] = optional_text(info.requested_date);
    j["publicKeyIdentifier"] = info.public_key_identifier;
    j["authenticationCertificateStatus"] = info.authentication_certificate_status;
    j["etkStatus"] = info.etk_status;
    j["automaticallyValidated"] = info.automatically_validated;
    j["revocable"] = info.revocable;
    j["replaceable"] = info.replaceable;
    j["replacementPeriodStartDate"] = optional_text(info.replacement_period_start_date);
    j["serialNumber"] = optional_text(info.serial_number);
    j["dn"] = optional_text(info.dn);
    j["issuerDn"] = optional_text(info.issuer_dn);
    j["validNotBefore"] = optional_text(info.valid_not_before);
    j["validNotAfter"] = optional_text(info.valid_not_after);
    j["baseServiceUsages"] = info.base_service_usages;
    return j;
}

} // namespace vellum::plugin
