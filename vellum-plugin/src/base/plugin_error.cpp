/*
 * Turns a PluginError into the code, index and message the page receives, and builds the JSON
 * error record and command replies from it. A wrapped CoreError answers with its own code, index
 * and message; an own kind takes its code from own_codes and its message from the formats below.
 */
#include "base/plugin_error.h"

#include <array>

#include <fmt/format.h>

namespace vellum::plugin {

namespace {

// Indexed by the PluginErrorKind value; slot 0 belongs to core and is never read, since core
// errors answer with their own code.
constexpr std::array<std::string_view, 6> own_codes = {"", "io", "pin", "unsupported_platform", "task", "other"};

// text() returns a reference, so a core error needs a string that outlives the call.
const std::string empty_text;

} // namespace

PluginErrorKind PluginError::kind() const noexcept
{
    if (const auto* own = std::get_if<Own>(&m_value))
        return own->kind;
    return PluginErrorKind::core;
}

std::size_t PluginError::index() const noexcept
{
    if (const auto* core = core_error())
        return static_cast<std::size_t>(core->kind());
    // Own kinds follow the core kinds: io (value 1) gives core_error_kind_count - 1 + 1, so with
    // 21 core kinds io is 21 and other (value 5) is 25.
    return core::core_error_kind_count - 1 + static_cast<std::size_t>(kind());
}

std::string_view PluginError::code() const noexcept
{
    if (const auto* core = core_error())
        return core->code();
    return own_codes[static_cast<std::size_t>(kind())];
}

const std::string& PluginError::text() const noexcept
{
    if (const auto* own = std::get_if<Own>(&m_value))
        return own->text;
    return empty_text;
}

std::string PluginError::message() const
{
    if (const auto* core = core_error())
        return core->message();
    const auto& own = std::get<Own>(m_value);
    switch (own.kind) {
    case PluginErrorKind::io: return fmt::format("io error: {}", own.text);
    case PluginErrorKind::pin: return fmt::format("PIN error: {}", own.text);
    case PluginErrorKind::unsupported_platform: return "eID card operations are not supported on this platform";
    case PluginErrorKind::task: return fmt::format("background task failed: {}", own.text);
    // other shows its text unchanged; core cannot get here, as a core error returned above.
    case PluginErrorKind::other:
    case PluginErrorKind::core: break;
    }
    return own.text;
}

nlohmann::ordered_json error_to_json(const PluginError& error)
{
    nlohmann::ordered_json retries_left = nullptr;
    auto status_codes = nlohmann::ordered_json::array();
    if (const auto* core = error.core_error()) {
        // retriesLeft stays null except for pin_incorrect, and statusCodes stays an empty array
        // except for status.
        if (core->kind() == core::CoreErrorKind::pin_incorrect)
            retries_left = core->tries_left();
        if (core->kind() == core::CoreErrorKind::status)
            for (const auto& c : core->detail_codes())
                status_codes.push_back(c);
    }
    // nlohmann::ordered_json keeps keys in insertion order: the record's order is the order below.
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["code"] = std::string(error.code());
    reply["message"] = error.message();
    reply["retriesLeft"] = std::move(retries_left);
    reply["statusCodes"] = std::move(status_codes);
    return reply;
}

shell::InvokeReply error_reply(const PluginError& error)
{
    return {false, error_to_json(error)};
}

shell::InvokeReply resolve_unit_reply(const PluginResult<void>& result)
{
    if (!result)
        return error_reply(result.error());
    // Success resolves with JSON null.
    return {true, nullptr};
}

} // namespace vellum::plugin
