/*
 * Decodes one command's JSON arguments into typed values and builds the fixed fault texts the page
 * shows. ArgReader looks up a key with value(), hands the JSON value to a decoder (text, secret,
 * environment, revocation reason or contact), and wraps any decoder message with
 * invalid_args_text, which names the key and the command. A parsed object keeps only the last of a
 * repeated key, so repeated_argument_keys scans the raw text with a SAX scanner first. The reader
 * then passes one argument's repeats to decode_contact, which turns a repeated contact field into
 * a "duplicate field" fault. Secrets are described by kind alone, so a fault message never carries
 * their value.
 */
#include "base/args.h"

#include <set>

#include <fmt/format.h>

#include "core/debug_text.h"

namespace vellum::plugin {

namespace {

using json = nlohmann::ordered_json;

// Every fault text here is fixed: the page shows it, stored logs hold it (docs/architecture.md, Fixed texts).
std::string invalid_type(const json& value, std::string_view expected)
{
    // The value's description comes from describe_unexpected, so for a wrong non-secret value the
    // message includes the value itself.
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

// "`a` or `b`" for two names, "one of `a`, `b`, ..." for more.
template <class E, std::size_t N, class Name>
std::string one_of(const std::array<E, N>& variants, Name name)
{
    // Fewer than two names would make both phrasings wrong, so this is refused at compile time.
    static_assert(N >= 2);
    if constexpr (N == 2) {
        return fmt::format("`{}` or `{}`", name(variants[0]), name(variants[1]));
    } else {
        // With names a, b, c the loop gives "one of `a`, `b`, `c`": the first name gets no
        // separator and each later one gets ", ".
        std::string out = "one of ";
        for (std::size_t i = 0; i < N; ++i)
            out += fmt::format("{}`{}`", i ? ", " : "", name(variants[i]));
        return out;
    }
}

// A unit enum: a variant's name, or a one-key map from the name to null. The variants and
// their names are the core's, listed in the fault in the variants' order.
template <class E, std::size_t N, class Name>
Decoded<E> decode_unit_enum(const json& value, const std::array<E, N>& variants, Name name)
{
    // This stays null for the plain-string form, so the unit check below only applies to the
    // one-key map form.
    const json* unit = nullptr;
    std::string variant;
    if (value.is_string()) {
        variant = value.get<std::string>();
    } else if (value.is_object()) {
        // A map with zero keys or with two or more keys names no single variant.
        if (value.size() != 1)
            return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        variant = value.begin().key();
        unit = &value.begin().value();
    } else {
        return std::unexpected(invalid_type(value, "string or map"));
    }
    // The name is matched before the map's value is checked, so {"unknown": 1} reports the unknown
    // variant rather than the non-null value.
    for (const E e : variants) {
        if (variant != name(e))
            continue;
        // {"production": null} is accepted. {"production": 1} fails with "invalid type: …,
        // expected unit", where the value is described by describe_unexpected.
        if (unit && !unit->is_null())
            return std::unexpected(invalid_type(*unit, "unit"));
        return e;
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", variant, one_of(variants, name)));
}

// Each field's position is its index in the array form and in seen[]. Even indexes (0 and 2) are
// required, odd ones (1 and 3) are optional.
constexpr std::array<std::string_view, 4> contact_fields = {"emailPrivate", "emailGeneral", "phonePrivate",
                                                            "phoneGeneral"};

Decoded<std::optional<std::string>> decode_optional_text(const json& value)
{
    // Null becomes an absent value. Any other non-string fails with decode_text's message.
    if (value.is_null())
        return std::nullopt;
    auto text = decode_text(value);
    if (!text)
        return std::unexpected(std::move(text.error()));
    return std::move(*text);
}

// Collects, for the object value of each top-level key, the keys that repeat in it.
class RepeatScanner final : public nlohmann::json_sax<json> {
public:
    // Maps each top-level key to the keys repeated directly inside its object value. Only an
    // object at the root is scanned; deeper levels are not.
    RepeatedKeys result;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override
    {
        // Example: {"c":{"x":1,"x":2},"c":{"y":1}} first records c:[x], then the second object for
        // "c" clears it, matching the parsed JSON, which keeps only that second object.
        if (m_stack.size() == 1 && m_stack.back().is_object)
            result[m_top_key].clear(); // a repeated top-level key: only its last object counts
        m_stack.push_back({true, {}});
        return true;
    }
    bool key(string_t& k) override
    {
        auto& frame = m_stack.back();
        // Keys at depth one only track which top-level argument is current.
        if (m_stack.size() == 1)
            m_top_key = k;
        else if (m_stack.size() == 2 && m_stack.front().is_object && !frame.keys.insert(k).second)
            result[m_top_key].push_back(k);
        return true;
    }
    bool end_object() override
    {
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override
    {
        m_stack.push_back({false, {}});
        return true;
    }
    bool end_array() override
    {
        m_stack.pop_back();
        return true;
    }
    // Returning false stops the parse, so sax_parse reports failure.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool is_object;
        std::set<std::string> keys;
    };
    bool scalar() { return true; }

    std::vector<Frame> m_stack;
    std::string m_top_key;
};

} // namespace

RepeatedKeys repeated_argument_keys(std::string_view json_text)
{
    RepeatScanner scanner;
    // A text that fails to parse gives no repeats at all, even those found before the error.
    if (!json::sax_parse(json_text, &scanner))
        return {};
    // Removes entries emptied by a repeated top-level key, so callers only see keys that really
    // repeat.
    std::erase_if(scanner.result, [](const auto& entry) { return entry.second.empty(); });
    return std::move(scanner.result);
}

namespace {

// The value's kind as a decoding fault names it; none for a discarded value.
std::optional<core::JsonKind> kind_of(const json& value) noexcept
{
    using core::JsonKind;
    switch (value.type()) {
    case json::value_t::null: return JsonKind::null;
    case json::value_t::boolean: return JsonKind::boolean;
    // Signed and unsigned numbers are both named "integer".
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return JsonKind::integer;
    case json::value_t::number_float: return JsonKind::floating_point;
    case json::value_t::string: return JsonKind::string;
    case json::value_t::array: return JsonKind::sequence;
    case json::value_t::object: return JsonKind::map;
    case json::value_t::binary: return JsonKind::byte_array;
    // A discarded value has no kind; callers then print "value".
    case json::value_t::discarded: break;
    }
    return std::nullopt;
}

} // namespace

std::string describe_unexpected(const json& value)
{
    const auto kind = kind_of(value);
    if (!kind)
        return "value";
    // Booleans, numbers and strings carry their value. Null, arrays, maps and binaries are named
    // by kind only. Floats use the JSON text from dump().
    switch (value.type()) {
    case json::value_t::boolean: return core::describe_json_value(*kind, value.get<bool>() ? "true" : "false");
    case json::value_t::number_unsigned:
        return core::describe_json_value(*kind, std::to_string(value.get<std::uint64_t>()));
    case json::value_t::number_integer:
        return core::describe_json_value(*kind, std::to_string(value.get<std::int64_t>()));
    case json::value_t::number_float: return core::describe_json_value(*kind, value.dump());
    case json::value_t::string: return core::describe_json_value(*kind, value.get_ref<const std::string&>());
    default: return core::describe_json_value(*kind);
    }
}

std::string describe_kind(const json& value)
{
    // The kind alone, never the value: a secret of the wrong kind is still the secret.
    const auto kind = kind_of(value);
    return kind ? std::string(core::json_kind_name(*kind)) : "value";
}

Decoded<std::string> decode_text(const json& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Decoded<core::SecretString> decode_secret(const json& value)
{
    // Only the kind of a wrong value: a PIN sent as a number is still the PIN.
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_kind(value)));
    // The text is copied into the secret, and the JSON value keeps its own copy.
    return core::SecretString(value.get_ref<const std::string&>());
}

Decoded<core::Environment> decode_environment(const json& value)
{
    return decode_unit_enum(value, core::environments, core::environment_name);
}

Decoded<RevocationReason> decode_revocation_reason(const json& value)
{
    return decode_unit_enum(value, core::ra::revocation_reasons, core::ra::revocation_reason_name);
}

Decoded<ContactDataDto> decode_contact(const json& value, const std::vector<std::string>& repeated)
{
    ContactDataDto dto;
    // Only called with even indexes: 0 maps to email_private, and 2 falls to phone_private.
    // field_optional is likewise called only with 1 or 3.
    auto field_required = [&](std::size_t i) -> std::string& { return i == 0 ? dto.email_private : dto.phone_private; };
    auto field_optional = [&](std::size_t i) -> std::optional<std::string>& {
        return i == 1 ? dto.email_general : dto.phone_general;
    };
    // Fields 0 and 2 are required texts, 1 and 3 optional ones.
    auto decode_field = [&](std::size_t i, const json& v) -> ArgResult {
        if (i % 2 == 0) {
            auto t = decode_text(v);
            if (!t)
                return std::unexpected(std::move(t.error()));
            field_required(i) = std::move(*t);
        } else {
            auto t = decode_optional_text(v);
            if (!t)
                return std::unexpected(std::move(t.error()));
            field_optional(i) = std::move(*t);
        }
        return {};
    };

    if (value.is_array()) {
        for (std::size_t i = 0; i < contact_fields.size(); ++i) {
            // Fields are decoded in order before the length is checked. So ["a", null] fails with
            // "invalid length 2, …with 4 elements", but [1] first fails on the type of index 0.
            if (i >= value.size())
                return std::unexpected(
                    fmt::format("invalid length {}, expected struct ContactDataDto with 4 elements", i));
            if (auto r = decode_field(i, value[i]); !r)
                return std::unexpected(std::move(r.error()));
        }
        // Five elements give "invalid length 5, expected fewer elements in array".
        if (value.size() > contact_fields.size())
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        return dto;
    }
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "struct ContactDataDto"));

    // Runs before any field is decoded, so a repeated contact field is refused even if its values
    // are valid. Repeats of unknown keys are ignored.
    for (const auto& key : repeated)
        for (auto field : contact_fields)
            if (key == field)
                return std::unexpected(fmt::format("duplicate field `{}`", field));
    bool seen[4] = {false, false, false, false};
    // ordered_json iterates in text order, so the first failing field in the text decides the
    // message. Unknown keys never match and are skipped.
    for (const auto& [key, v] : value.items()) {
        for (std::size_t i = 0; i < contact_fields.size(); ++i) {
            if (key != contact_fields[i])
                continue;
            seen[i] = true;
            if (auto r = decode_field(i, v); !r)
                return std::unexpected(std::move(r.error()));
        }
    }
    // Missing optional fields keep the record's default value.
    for (std::size_t i : {std::size_t{0}, std::size_t{2}})
        if (!seen[i])
            return std::unexpected(fmt::format("missing field `{}`", contact_fields[i]));
    return dto;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

} // namespace vellum::plugin

namespace vellum::plugin {

Decoded<const nlohmann::ordered_json*> ArgReader::value(std::string_view key) const
{
    // Arguments that are not an object fall through to the same missing-key message.
    if (m_args.is_object())
        if (auto it = m_args.find(key); it != m_args.end())
            return &*it;
    // The decode method below wraps this too, giving "invalid args `k` for command `c`: command c
    // missing required key k".
    return std::unexpected(fmt::format("command {} missing required key {}", m_command, key));
}

template <class T, class F>
Decoded<T> ArgReader::decode(std::string_view key, F&& f) const
{
    auto v = value(key);
    if (!v)
        return std::unexpected(invalid_args_text(key, m_command, v.error()));
    // The decoder sees the stored JSON value in place. Its message gets the same key-and-command
    // prefix.
    auto decoded = std::forward<F>(f)(**v);
    if (!decoded)
        return std::unexpected(invalid_args_text(key, m_command, decoded.error()));
    return std::move(*decoded);
}

Decoded<std::string> ArgReader::text(std::string_view key) const
{
    return decode<std::string>(key, decode_text);
}

Decoded<core::SecretString> ArgReader::secret(std::string_view key) const
{
    return decode<core::SecretString>(key, decode_secret);
}

Decoded<core::Environment> ArgReader::environment(std::string_view key) const
{
    return decode<core::Environment>(key, decode_environment);
}

Decoded<RevocationReason> ArgReader::revocation_reason(std::string_view key) const
{
    return decode<RevocationReason>(key, decode_revocation_reason);
}

Decoded<ContactDataDto> ArgReader::contact(std::string_view key) const
{
    // A static so the reference taken below stays valid whether or not a repeat list exists for
    // the key.
    static const std::vector<std::string> none;
    const std::vector<std::string>* repeated = &none;
    if (m_repeated)
        if (auto it = m_repeated->find(key); it != m_repeated->end())
            repeated = &it->second;
    // The lambda captures `repeated` by reference. This is safe to rely on because decode calls it
    // before returning.
    return decode<ContactDataDto>(key, [&](const nlohmann::ordered_json& v) { return decode_contact(v, *repeated); });
}

} // namespace vellum::plugin
