/*
 * Persists the simulator state as one JSON file, state.json, in the state directory. The nlohmann
 * macros map each record field to a JSON key of the same name; the WITH_DEFAULT variant takes
 * missing keys from a default-constructed record. open() loads the file once, callers change
 * certificates and contracts in memory, and save() rewrites the whole file. Contracts are held in
 * a map keyed by id but written as an array.
 */
#include "store.h"

#include <fstream>

namespace vellum::sim {

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(LocalisedText, lang, text)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(EtkRecord, status, challenge_serial, public_key, certificate,
                                                started_public_key)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(CertificateRecord, public_key_identifier, ssin, first_names, last_name,
                                                contact_data, dn, requested_date, status, automatically_validated,
                                                approved, get_certificate_calls, deliver_after, public_key, certificate,
                                                base_service_usages, revocation_reason, etk, info_overrides)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ContractRecord, id, kind, dn, ssin, first_names, last_name,
                                                public_key_identifier, reason, texts)

std::optional<Store> Store::open(const std::filesystem::path& dir, std::string& error)
{
    Store store;
    std::error_code ec;
    // Parent directories are created too. A directory with no state.json opens as an empty store
    // rather than failing.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir.string() + ": " + ec.message();
        return std::nullopt;
    }
    store.m_file = dir / "state.json";
    if (!std::filesystem::exists(store.m_file))
        return store;
    std::ifstream in(store.m_file);
    // With exceptions off, malformed JSON comes back as a discarded value instead of throwing. A
    // top level that is not an object is refused as well.
    const auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = "cannot parse " + store.m_file.string();
        return std::nullopt;
    }
    try {
        // Missing keys yield empty collections, and wrongly typed entries throw the json
        // exceptions caught below. emplace keeps the first contract when two share an id.
        store.certificates = j.value("certificates", std::vector<CertificateRecord>{});
        for (const auto& c : j.value("contracts", std::vector<ContractRecord>{})) {
            store.contracts.emplace(c.id, c);
        }
    } catch (const nlohmann::json::exception& e) {
        error = "cannot read " + store.m_file.string() + ": " + e.what();
        return std::nullopt;
    }
    return store;
}

nlohmann::json Store::to_json() const
{
    nlohmann::json contracts_json = nlohmann::json::array();
    for (const auto& [id, c] : contracts)
        contracts_json.push_back(c);
    return {{"certificates", certificates}, {"contracts", contracts_json}};
}

bool Store::save(std::string& error) const
{
    // The state is written to a temporary file and then renamed over state.json, so an interrupted
    // write leaves the previous file in place. The inner scope ends the stream before the rename.
    const auto tmp = m_file.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << to_json().dump(2) << '\n';
        if (!out) {
            error = "cannot write " + tmp;
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, m_file, ec);
    if (ec) {
        error = "cannot rename " + tmp + ": " + ec.message();
        return false;
    }
    return true;
}

CertificateRecord* Store::find(const std::string& public_key_identifier)
{
    // This is a linear search that returns the first match. The pointer becomes invalid once
    // certificates reallocates.
    for (auto& c : certificates) {
        if (c.public_key_identifier == public_key_identifier)
            return &c;
    }
    return nullptr;
}

} // namespace vellum::sim
