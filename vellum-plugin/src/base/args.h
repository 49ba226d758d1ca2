#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "core/secret.h"
#include "invoke_message.h"
#include "ra/records.h"

namespace vellum::plugin {

using core::ra::RevocationReason;

// The contact data typed on the page, kept exactly as sent: the request builders' own record.
using ContactDataDto = core::ra::ContactData;

// Keys that the call's JSON text repeated inside the object of each top-level argument, in
// text order. A parsed JSON object keeps only the last of them, so a host that wants the
// "duplicate field" rule scans the text with `repeated_argument_keys`.
using RepeatedKeys = shell::InvokeMessage::RepeatedKeys;

// Scans the arguments' JSON text; a text that does not parse gives no keys.
[[nodiscard]] RepeatedKeys repeated_argument_keys(std::string_view json_text);

// A decoder's message, the part after the key in the invalid-arguments text.
using ArgResult = std::expected<void, std::string>;
template <class T>
using Decoded = std::expected<T, std::string>;

// How a JSON value is named in a decoding message ("integer `5`", "string \"x\"", "map", ...).
[[nodiscard]] std::string describe_unexpected(const nlohmann::ordered_json& value);

// The same without the value itself ("integer", "string", "map", ...), for secrets.
[[nodiscard]] std::string describe_kind(const nlohmann::ordered_json& value);

// A JSON string, as is.
[[nodiscard]] Decoded<std::string> decode_text(const nlohmann::ordered_json& value);
// A JSON string, into a secret; the copy held by the JSON value is the caller's to wipe. A
// failure names the value's kind only, never the value.
[[nodiscard]] Decoded<core::SecretString> decode_secret(const nlohmann::ordered_json& value);
// "production" | "acceptance", or a one-key object naming one with a null value.
[[nodiscard]] Decoded<core::Environment> decode_environment(const nlohmann::ordered_json& value);
// The four reason names (core::ra::revocation_reason_name), by the same rules as the environment.
[[nodiscard]] Decoded<RevocationReason> decode_revocation_reason(const nlohmann::ordered_json& value);
// An object (unknown keys ignored, `repeated` are the object's repeated keys) or an array of
// exactly the four values in field order.
[[nodiscard]] Decoded<ContactDataDto> decode_contact(const nlohmann::ordered_json& value,
                                                     const std::vector<std::string>& repeated = {});

// "invalid args `{key}` for command `{command}`: {message}".
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);

// Reads the arguments of one command key by key, producing the shell's rejection text for the
// first key that fails.
class ArgReader {
public:
    ArgReader(std::string_view command, const nlohmann::ordered_json& args, const RepeatedKeys* repeated = nullptr)
        : m_command(command), m_args(args), m_repeated(repeated)
    {
    }
    // The reader keeps a reference: the arguments must outlive it.
    ArgReader(std::string_view, nlohmann::json&&, const RepeatedKeys* = nullptr) = delete;

    // The value of the key; a missing key (or arguments that are no object) fails with
    // "command {command} missing required key {key}".
    [[nodiscard]] Decoded<const nlohmann::ordered_json*> value(std::string_view key) const;

    [[nodiscard]] Decoded<std::string> text(std::string_view key) const;
    [[nodiscard]] Decoded<core::SecretString> secret(std::string_view key) const;
    [[nodiscard]] Decoded<core::Environment> environment(std::string_view key) const;
    [[nodiscard]] Decoded<RevocationReason> revocation_reason(std::string_view key) const;
    [[nodiscard]] Decoded<ContactDataDto> contact(std::string_view key) const;

private:
    template <class T, class F>
    Decoded<T> decode(std::string_view key, F&& f) const;

    std::string_view m_command;
    const nlohmann::ordered_json& m_args;
    const RepeatedKeys* m_repeated;
};

} // namespace vellum::plugin
