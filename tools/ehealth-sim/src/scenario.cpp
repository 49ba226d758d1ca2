#include "scenario.h"

#include <algorithm>

#include <fmt/format.h>

namespace vellum::sim {

namespace {

const char* const kKinds[] = {"status", "warnings",        "fault",         "http",   "malformed",
                              "omit",   "one_certificate", "bad_challenge", "bad_etk"};

template <class T>
std::optional<std::string> read(const nlohmann::json& j, const char* key, T& out)
{
    if (!j.contains(key))
        return std::nullopt;
    try {
        out = j.at(key).get<T>();
    } catch (const nlohmann::json::exception&) {
        return fmt::format("\"{}\" has the wrong type", key);
    }
    return std::nullopt;
}

// A string, or null to leave the element out.
std::optional<std::string> read_nullable(const nlohmann::json& j, const char* key, std::optional<std::string>& out)
{
    if (!j.contains(key))
        return std::nullopt;
    if (j.at(key).is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!j.at(key).is_string())
        return fmt::format("\"{}\" must be a string or null", key);
    out = j.at(key).get<std::string>();
    return std::nullopt;
}

std::optional<std::string> parse_details(const nlohmann::json& j, std::vector<DetailEntry>& out)
{
    if (!j.is_array())
        return std::string("\"details\" must be an array");
    for (const auto& d : j) {
        if (!d.is_object())
            return std::string("each detail must be an object");
        DetailEntry e;
        if (auto err = read(d, "code", e.code))
            return err;
        if (auto err = read(d, "message", e.message))
            return err;
        if (d.contains("parameters")) {
            if (!d["parameters"].is_array())
                return std::string("\"parameters\" must be an array");
            for (const auto& p : d["parameters"]) {
                std::string name, value;
                if (auto err = read(p, "name", name))
                    return err;
                if (auto err = read(p, "value", value))
                    return err;
                e.parameters.emplace_back(std::move(name), std::move(value));
            }
        }
        out.push_back(std::move(e));
    }
    return std::nullopt;
}

nlohmann::json details_json(const std::vector<DetailEntry>& details)
{
    nlohmann::json out = nlohmann::json::array();
    for (const auto& d : details) {
        nlohmann::json params = nlohmann::json::array();
        for (const auto& [n, v] : d.parameters)
            params.push_back({{"name", n}, {"value", v}});
        out.push_back({{"code", d.code}, {"message", d.message}, {"parameters", params}});
    }
    return out;
}

} // namespace

std::optional<std::string> parse_injection(const nlohmann::json& j, Injection& out)
{
    if (!j.is_object())
        return std::string("an injection must be an object");
    static const char* const known[] = {"operation",     "kind",        "times",     "after",       "statusCode",
                                        "statusMessage", "details",     "faultcode", "faultstring", "httpStatus",
                                        "body",          "contentType", "variant",   "elements"};
    for (const auto& [key, value] : j.items()) {
        if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return key == k; }) ==
            std::end(known)) {
            return fmt::format("unknown injection key \"{}\"", key);
        }
    }
    Injection i;
    if (auto err = read(j, "operation", i.operation))
        return err;
    if (auto err = read(j, "kind", i.kind))
        return err;
    if (i.operation.empty())
        return std::string("an injection needs \"operation\"");
    if (std::find_if(std::begin(kKinds), std::end(kKinds), [&](const char* k) { return i.kind == k; }) ==
        std::end(kKinds)) {
        return fmt::format("unknown injection kind \"{}\"", i.kind);
    }
    if (auto err = read(j, "times", i.times))
        return err;
    if (auto err = read(j, "after", i.after))
        return err;
    if (auto err = read(j, "statusCode", i.status_code))
        return err;
    if (auto err = read_nullable(j, "statusMessage", i.status_message))
        return err;
    if (j.contains("details")) {
        if (auto err = parse_details(j["details"], i.details))
            return err;
    }
    if (auto err = read_nullable(j, "faultcode", i.faultcode))
        return err;
    if (auto err = read_nullable(j, "faultstring", i.faultstring))
        return err;
    if (auto err = read(j, "httpStatus", i.http_status))
        return err;
    if (auto err = read(j, "body", i.body))
        return err;
    if (auto err = read(j, "contentType", i.content_type))
        return err;
    if (auto err = read(j, "variant", i.variant))
        return err;
    if (auto err = read(j, "elements", i.elements))
        return err;
    if (i.http_status != 0 && (i.http_status < 100 || i.http_status > 599)) {
        return std::string("\"httpStatus\" must lie between 100 and 599");
    }
    if (i.kind == "http" && i.http_status == 0)
        return std::string("an http injection needs \"httpStatus\"");
    if (i.kind == "bad_challenge") {
        static const char* const variants[] = {"missing", "bad_base64", "too_short", "wrong_length", "wrong_digest"};
        if (std::find_if(std::begin(variants), std::end(variants), [&](const char* v) { return i.variant == v; }) ==
            std::end(variants)) {
            return fmt::format("unknown bad_challenge variant \"{}\"", i.variant);
        }
    }
    if (i.kind == "bad_etk") {
        static const char* const variants[] = {"missing", "bad_base64", "malformed_token"};
        if (std::find_if(std::begin(variants), std::end(variants), [&](const char* v) { return i.variant == v; }) ==
            std::end(variants)) {
            return fmt::format("unknown bad_etk variant \"{}\"", i.variant);
        }
    }
    out = std::move(i);
    return std::nullopt;
}

nlohmann::json injection_json(const Injection& i)
{
    return {{"operation", i.operation},
            {"kind", i.kind},
            {"times", i.times},
            {"after", i.after},
            {"statusCode", i.status_code},
            {"statusMessage", i.status_message ? nlohmann::json(*i.status_message) : nlohmann::json()},
            {"details", details_json(i.details)},
            {"faultcode", i.faultcode ? nlohmann::json(*i.faultcode) : nlohmann::json()},
            {"faultstring", i.faultstring ? nlohmann::json(*i.faultstring) : nlohmann::json()},
            {"httpStatus", i.http_status},
            {"body", i.body},
            {"contentType", i.content_type},
            {"variant", i.variant},
            {"elements", i.elements}};
}

nlohmann::json settings_json(const Settings& s)
{
    return {{"versionText", s.version_text},
            {"versionHttpStatus", s.version_http_status},
            {"manualValidation", s.manual_validation},
            {"deliverAfter", s.deliver_after},
            {"naturalPersonAuthorization", s.natural_person_authorization},
            {"toBeActivated", s.to_be_activated},
            {"contractDn", s.contract_dn},
            {"validityDays", s.validity_days},
            {"replacementPeriodDays", s.replacement_period_days}};
}

std::optional<std::string> Scenario::apply_settings(const nlohmann::json& j)
{
    if (!j.is_object())
        return std::string("settings must be an object");
    Settings s = settings;
    for (const auto& [key, value] : j.items()) {
        std::optional<std::string> err;
        if (key == "versionText")
            err = read(j, "versionText", s.version_text);
        else if (key == "versionHttpStatus")
            err = read(j, "versionHttpStatus", s.version_http_status);
        else if (key == "manualValidation")
            err = read(j, "manualValidation", s.manual_validation);
        else if (key == "deliverAfter")
            err = read(j, "deliverAfter", s.deliver_after);
        else if (key == "naturalPersonAuthorization")
            err = read(j, "naturalPersonAuthorization", s.natural_person_authorization);
        else if (key == "toBeActivated")
            err = read(j, "toBeActivated", s.to_be_activated);
        else if (key == "contractDn")
            err = read(j, "contractDn", s.contract_dn);
        else if (key == "validityDays")
            err = read(j, "validityDays", s.validity_days);
        else if (key == "replacementPeriodDays")
            err = read(j, "replacementPeriodDays", s.replacement_period_days);
        else
            err = fmt::format("unknown setting \"{}\"", key);
        if (err)
            return err;
    }
    if (s.version_http_status < 100 || s.version_http_status > 599) {
        return std::string("\"versionHttpStatus\" must lie between 100 and 599");
    }
    if (s.deliver_after < 0)
        return std::string("\"deliverAfter\" must not be negative");
    settings = std::move(s);
    return std::nullopt;
}

std::optional<std::string> Scenario::add_injections(const nlohmann::json& j)
{
    std::vector<Injection> added;
    const auto one = [&](const nlohmann::json& item) -> std::optional<std::string> {
        Injection i;
        if (auto err = parse_injection(item, i))
            return err;
        added.push_back(std::move(i));
        return std::nullopt;
    };
    if (j.is_array()) {
        for (const auto& item : j) {
            if (auto err = one(item))
                return err;
        }
    } else if (auto err = one(j)) {
        return err;
    }
    for (auto& i : added)
        injections.push_back(std::move(i));
    return std::nullopt;
}

std::vector<Injection> Scenario::take(const std::string& operation)
{
    std::vector<Injection> out;
    for (auto& i : injections) {
        if (i.operation != operation && i.operation != "*")
            continue;
        if (i.times == 0)
            continue;
        if (i.after > 0) {
            --i.after;
            continue;
        }
        out.push_back(i);
        if (i.times > 0)
            --i.times;
    }
    std::erase_if(injections, [](const Injection& i) { return i.times == 0; });
    return out;
}

nlohmann::json Scenario::to_json() const
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& i : injections)
        list.push_back(injection_json(i));
    return {{"settings", settings_json(settings)}, {"injections", list}};
}

} // namespace vellum::sim
