/*
 * Turns the control API's JSON into injections and settings and back, and hands injections out to
 * requests. parse_injection first rejects any key not in the field table, then reads the fields in
 * table order, checking the kind as soon as it is read and the ranges and variants afterwards.
 * apply_settings and add_injections work on copies and only commit once everything has passed, so
 * a failing call leaves the scenario unchanged. take counts each request against the matching
 * injections and drops spent ones. to_json writes the live, counted-down state through the same
 * field tables.
 */
#include "scenario.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vellum::sim {

namespace {

// The kinds parse_injection accepts. An injection whose kind is not listed here is refused by
// check_target. The service matches these same strings by value when it acts on an injection.
const char* const kKinds[] = {"status",
                              "warnings",
                              "fault",
                              "http",
                              "malformed",
                              "omit",
                              "one_certificate",
                              "other_key_certificate",
                              "expired_certificate",
                              "not_yet_valid_certificate",
                              "foreign_ca_certificate",
                              "huge_ca_certificate",
                              "bad_challenge",
                              "bad_etk",
                              "second_etk_refused",
                              "element_text",
                              "hang_up",
                              "delay",
                              "truncate",
                              "status_after_acting",
                              "retried"};

// An absent key is not an error and leaves out untouched, so the struct's default stands. A
// present key whose JSON type cannot convert to T makes get throw a json::exception, which becomes
// an error naming the key.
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
    // Three cases: an absent key keeps the default, an explicit null clears it, and a string sets
    // it. For example, "statusCode": null clears the Requester default, so the status element is
    // left out.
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

// Appends to out, which is a fresh Injection's empty vector here. A missing code or message stays
// empty. Each parameter needs only name and value strings, and a missing one is left empty. Any
// wrong type stops the whole parse with that key's error.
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
        // The non-const operator[] would insert a key; on this const reference the key is checked
        // first, so only existing keys are read.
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

// Inverse of parse_details. It always writes a "parameters" array, even an empty one. bare is
// never written, because it is set from the warnings variant at reply time rather than read from
// JSON.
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

// Compares each C string to name by content through string_view, not by pointer.
bool contains(std::span<const char* const> names, std::string_view name)
{
    return std::ranges::find(names, name) != names.end();
}

// Every field of an injection with its key in the control API's JSON, in the order they are read.
template <class I, class F>
void each_injection_field(I& i, F&& f)
{
    // The single table drives three passes: the unknown-key check, reading, and writing. A field
    // added here is therefore accepted, parsed and serialized at once. Because "kind" comes after
    // "operation", check_target sees both set.
    f("operation", i.operation);
    f("kind", i.kind);
    f("times", i.times);
    f("after", i.after);
    f("statusCode", i.status_code);
    f("statusCodeNamespace", i.status_code_namespace);
    f("inResponseTo", i.in_response_to);
    f("statusMessage", i.status_message);
    f("details", i.details);
    f("faultcode", i.faultcode);
    f("faultstring", i.faultstring);
    f("httpStatus", i.http_status);
    f("body", i.body);
    f("contentType", i.content_type);
    f("variant", i.variant);
    f("elements", i.elements);
    f("seconds", i.seconds);
    f("keep", i.keep);
    f("repeat", i.repeat);
    f("size", i.size);
}

// Every setting with its key.
template <class S, class F>
void each_setting(S& s, F&& f)
{
    f("versionText", s.version_text);
    f("versionHttpStatus", s.version_http_status);
    f("manualValidation", s.manual_validation);
    f("deliverAfter", s.deliver_after);
    f("naturalPersonAuthorization", s.natural_person_authorization);
    f("toBeActivated", s.to_be_activated);
    f("contractDn", s.contract_dn);
    f("validityDays", s.validity_days);
    f("replacementPeriodDays", s.replacement_period_days);
}

// The key's value into the field, when the key is there.
template <class T>
std::optional<std::string> read_field(const nlohmann::json& j, const char* key, T& out)
{
    // Overloads pick the reader by field type: nullable strings go through read_nullable, detail
    // lists through parse_details, and every other type through read.
    return read(j, key, out);
}
std::optional<std::string> read_field(const nlohmann::json& j, const char* key, std::optional<std::string>& out)
{
    return read_nullable(j, key, out);
}
std::optional<std::string> read_field(const nlohmann::json& j, const char* key, std::vector<DetailEntry>& out)
{
    return j.contains(key) ? parse_details(j.at(key), out) : std::nullopt;
}

template <class T>
nlohmann::json field_json(const T& value)
{
    return value;
}
nlohmann::json field_json(const std::optional<std::string>& value)
{
    // An empty optional becomes JSON null, which parse_injection reads back as a cleared field. A
    // round trip through to_json therefore keeps the field left out.
    return value ? nlohmann::json(*value) : nlohmann::json();
}
nlohmann::json field_json(const std::vector<DetailEntry>& details)
{
    return details_json(details);
}

// The operation and kind, which decide what the other fields mean.
std::optional<std::string> check_target(const Injection& i)
{
    // An empty kind also fails here, because "" is not in kKinds. Every injection must therefore
    // name both its operation and its kind.
    if (i.operation.empty())
        return std::string("an injection needs \"operation\"");
    if (!contains(kKinds, i.kind))
        return fmt::format("unknown injection kind \"{}\"", i.kind);
    return std::nullopt;
}

} // namespace

// Works on a local Injection and assigns out only when every check passes. Example:
// {"operation":"revoke","kind":"truncate","elements":["Status"],"keep":3} passes the key and type
// checks, gets variant "short" by default, and is accepted.
std::optional<std::string> parse_injection(const nlohmann::json& j, Injection& out)
{
    if (!j.is_object())
        return std::string("an injection must be an object");
    Injection i;
    for (const auto& [key, value] : j.items()) {
        // known becomes true when key equals any table name; a key matching none is refused before
        // any value is read.
        bool known = false;
        each_injection_field(i, [&](const char* name, const auto&) { known = known || key == name; });
        if (!known)
            return fmt::format("unknown injection key \"{}\"", key);
    }
    std::optional<std::string> err;
    // Stops reading at the first error but still walks the rest of the table, because the lambda
    // skips work once err is set.
    each_injection_field(i, [&](const char* key, auto& field) {
        if (!err)
            err = read_field(j, key, field);
        if (!err && std::string_view(key) == "kind")
            err = check_target(i);
    });
    if (err)
        return err;
    // Zero means "not given" and lets fault, malformed and status fall back to their own defaults.
    // A given value must be a real HTTP status.
    if (i.http_status != 0 && (i.http_status < 100 || i.http_status > 599)) {
        return std::string("\"httpStatus\" must lie between 100 and 599");
    }
    if (i.kind == "http" && i.http_status == 0)
        return std::string("an http injection needs \"httpStatus\"");
    static const char* const challenge_variants[] = {"missing", "bad_base64", "too_short", "wrong_length",
                                                     "wrong_digest"};
    static const char* const etk_variants[] = {"missing", "bad_base64", "malformed_token", "other_key"};
    static const char* const text_variants[] = {"lower_case", "padded", "replace"};
    static const char* const truncate_variants[] = {"short", "closed"};
    // The default is filled in before the variant check, so a truncate without a variant passes
    // it.
    if (i.kind == "truncate" && i.variant.empty())
        i.variant = "short";
    if (i.seconds < 0 || i.keep < 0)
        return std::string("\"seconds\" and \"keep\" must not be negative");
    // Only these four kinds have a closed list of variants. For them an empty variant is refused,
    // since "" is not listed. For every other kind the variant is free text, such as "bare" for
    // warnings.
    static const std::pair<std::string_view, std::span<const char* const>> variants[] = {
        {"bad_challenge", challenge_variants},
        {"bad_etk", etk_variants},
        {"element_text", text_variants},
        {"truncate", truncate_variants}};
    for (const auto& [kind, names] : variants) {
        if (i.kind == kind && !contains(names, i.variant))
            return fmt::format("unknown {} variant \"{}\"", kind, i.variant);
    }
    out = std::move(i);
    return std::nullopt;
}

nlohmann::json injection_json(const Injection& i)
{
    nlohmann::json out = nlohmann::json::object();
    each_injection_field(i, [&](const char* key, const auto& field) { out[key] = field_json(field); });
    return out;
}

nlohmann::json settings_json(const Settings& s)
{
    nlohmann::json out = nlohmann::json::object();
    each_setting(s, [&](const char* key, const auto& field) { out[key] = field; });
    return out;
}

// Merges into a copy of the current settings. err starts as "unknown setting", and only a table
// entry whose name equals the key overwrites it with read's result. Example: {"deliverAfter":2}
// sets err to nullopt and the field to 2, while {"deliverAfer":2} keeps the error.
std::optional<std::string> Scenario::apply_settings(const nlohmann::json& j)
{
    if (!j.is_object())
        return std::string("settings must be an object");
    Settings s = settings;
    for (const auto& [key, value] : j.items()) {
        std::optional<std::string> err = fmt::format("unknown setting \"{}\"", key);
        each_setting(s, [&](const char* name, auto& field) {
            if (key == name)
                err = read(j, name, field);
        });
        if (err)
            return err;
    }
    // Checked after the merge, on the value that will be used, whether it was just given or kept
    // from before.
    if (s.version_http_status < 100 || s.version_http_status > 599) {
        return std::string("\"versionHttpStatus\" must lie between 100 and 599");
    }
    if (s.deliver_after < 0)
        return std::string("\"deliverAfter\" must not be negative");
    settings = std::move(s);
    return std::nullopt;
}

// All or nothing: every item is parsed before any is added. One bad element in an array therefore
// adds none of them. A non-array value is parsed as one injection, so anything but an object fails
// there.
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

// Walks the injections in the order they were added. A matching one (same operation, or "*") first
// spends its "after", then is copied out and spends one of "times"; -1 is never decremented and
// lasts forever. Example with times 2 and after 1: the first request only lowers after to 0, the
// second and third are changed, and the third leaves times at 0.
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
    // Removes every spent injection, including one added with "times": 0 that never matched.
    std::erase_if(injections, [](const Injection& i) { return i.times == 0; });
    return out;
}

// Shows times and after as they now stand, after take's countdown, not as they were added.
nlohmann::json Scenario::to_json() const
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& i : injections)
        list.push_back(injection_json(i));
    return {{"settings", settings_json(settings)}, {"injections", list}};
}

} // namespace vellum::sim
