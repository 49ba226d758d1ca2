#include "commands/outcome.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "core/openssl_ptr.h"
#include "core/rfc3339.h"
#include "core/text.h"

namespace vellum::plugin {

namespace {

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
    j["automaticallyValidated"] =
        p.automatically_validated ? nlohmann::ordered_json(*p.automatically_validated) : nlohmann::ordered_json(nullptr);
    j["environment"] = std::string(core::environment_name(p.environment));
    j["createdAt"] = p.created_at;
    return j;
}

nlohmann::ordered_json request_outcome_json(const RequestOutcome& outcome)
{
    nlohmann::ordered_json j;
    if (const auto* issued = std::get_if<IssuedOutcome>(&outcome)) {
        j["status"] = "issued";
        j["certificate"] = issued_certificate_json(issued->certificate);
        return j;
    }
    const auto& pending = std::get<PendingRequestOutcome>(outcome);
    j["status"] = "pending";
    j["pending"] = pending_request_json(pending.pending);
    j["reason"] = std::string(core::flow::pending_reason_name(pending.reason));
    j["detail"] = pending.detail ? nlohmann::ordered_json(*pending.detail) : nlohmann::ordered_json(nullptr);
    return j;
}

std::string path_text(const std::filesystem::path& path)
{
    return core::text::utf8_lossy(path.native());
}

std::string x509_name_text(const X509_NAME* name)
{
    std::string out;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        const int nid = OBJ_obj2nid(object);
        std::string type;
        if (nid != NID_undef && OBJ_nid2ln(nid)) {
            type = OBJ_nid2ln(nid);
        } else {
            char buffer[128];
            const int n = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
            type.assign(buffer, n > 0 ? static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)) : 0);
        }
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        const std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                     static_cast<std::size_t>(ASN1_STRING_length(value)));
        if (!out.empty())
            out += ", ";
        out += type;
        out += '=';
        out += core::text::utf8_lossy(bytes);
    }
    return out;
}

std::string asn1_time_text(const ASN1_TIME* time)
{
    core::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), time) <= 0) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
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
    p.created_at = core::rfc3339_utc(record.created_at);
    return p;
}

} // namespace vellum::plugin
