#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "invoke_message.h"

namespace vellum::plugin {

// The plug-in's own kinds; `core` stands for the 21 kinds of CoreError, wrapped unchanged.
enum class PluginErrorKind : std::uint8_t { core, io, pin, unsupported_platform, task, other };

// Number of error kinds the page can tell apart by index: 21 core kinds, then the five own.
inline constexpr std::size_t plugin_error_kind_count = 26;

// The one error type of the plug-in's commands. Holds no secret.
class PluginError {
public:
    // Kind for kind: index i of CoreError becomes index i here.
    PluginError(core::CoreError error) : m_value(std::move(error)) {}

    // A failed file operation, with the operating system's text.
    [[nodiscard]] static PluginError io(std::string text) { return {PluginErrorKind::io, std::move(text)}; }
    [[nodiscard]] static PluginError io(const std::error_code& ec) { return io(ec.message()); }
    [[nodiscard]] static PluginError pin(std::string text) { return {PluginErrorKind::pin, std::move(text)}; }
    [[nodiscard]] static PluginError unsupported_platform() { return {PluginErrorKind::unsupported_platform, {}}; }
    [[nodiscard]] static PluginError task(std::string text) { return {PluginErrorKind::task, std::move(text)}; }
    [[nodiscard]] static PluginError other(std::string text) { return {PluginErrorKind::other, std::move(text)}; }

    [[nodiscard]] PluginErrorKind kind() const noexcept;
    // 0..20 for the core kinds (in CoreError order), 21..25 for io, pin, unsupported_platform,
    // task, other.
    [[nodiscard]] std::size_t index() const noexcept;
    // The code the page receives ("card", ..., "io", "pin", "unsupported_platform", "task", "other").
    [[nodiscard]] std::string_view code() const noexcept;
    // The message text; for a core kind exactly the CoreError's text.
    [[nodiscard]] std::string message() const;
    // The wrapped core error, or null for the plug-in's own kinds.
    [[nodiscard]] const core::CoreError* core_error() const noexcept { return std::get_if<core::CoreError>(&m_value); }
    // The payload text of an own kind (empty for unsupported_platform).
    [[nodiscard]] const std::string& text() const noexcept;

    friend bool operator==(const PluginError&, const PluginError&) = default;

private:
    struct Own {
        PluginErrorKind kind;
        std::string text;
        friend bool operator==(const Own&, const Own&) = default;
    };
    PluginError(PluginErrorKind kind, std::string text) : m_value(Own{kind, std::move(text)}) {}

    std::variant<core::CoreError, Own> m_value;
};

template <class T>
using PluginResult = std::expected<T, PluginError>;

// What a file helper gives whose callers tell one system error from another (EEXIST, say) or
// phrase their own message around its text: the value, or the errno value of the call that
// failed, taken once where that call returns.
template <class T>
using SystemResult = std::expected<T, std::error_code>;

// An errno value as the error of either result.
[[nodiscard]] inline std::error_code errno_code(int e) noexcept
{
    return {e, std::generic_category()};
}

// The error record the page receives: {"code","message","retriesLeft","statusCodes"}, all four
// always present. `retriesLeft` is a number only for pin_incorrect, `statusCodes` lists the
// detail codes only for status.
[[nodiscard]] nlohmann::ordered_json error_to_json(const PluginError& error);

// A rejection carrying the error record of the error.
[[nodiscard]] shell::InvokeReply error_reply(const PluginError& error);

// JSON null on success, else the error record as a rejection.
[[nodiscard]] shell::InvokeReply resolve_unit_reply(const PluginResult<void>& result);

// The value written by `write` (a callable T -> JSON) on success, else the error record.
template <class T, class Writer>
[[nodiscard]] shell::InvokeReply resolve_value_reply(const PluginResult<T>& result, Writer&& write)
{
    if (!result)
        return error_reply(result.error());
    return {true, std::forward<Writer>(write)(*result)};
}

// The reply of the commands that give a RequestOutcome: the outcome as its writer renders it,
// else the error record.
template <class Outcome, class Writer>
[[nodiscard]] shell::InvokeReply resolve_outcome_reply(const PluginResult<Outcome>& result, Writer&& write)
{
    return resolve_value_reply(result, std::forward<Writer>(write));
}

} // namespace vellum::plugin
