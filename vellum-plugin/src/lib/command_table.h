#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vellum::plugin {

// The fifteen commands of the plug-in, in the order of its command table.
enum class Command : std::uint8_t {
    submit_pin,
    cancel_pin_request,
    list_readers,
    read_eid_identity,
    request_certificate,
    resume_certificate_request,
    renew_certificate,
    revoke_certificate,
    certificate_status,
    list_certificates,
    inspect_keystore,
    list_pending_requests,
    discard_pending_request,
    activate_etk,
    complete_etk,
};

inline constexpr std::array<std::string_view, 15> command_names = {
    "submit_pin",          "cancel_pin_request",    "list_readers",
    "read_eid_identity",   "request_certificate",   "resume_certificate_request",
    "renew_certificate",   "revoke_certificate",    "certificate_status",
    "list_certificates",   "inspect_keystore",      "list_pending_requests",
    "discard_pending_request", "activate_etk",      "complete_etk",
};

[[nodiscard]] constexpr std::string_view command_name(Command c) noexcept
{
    return command_names[static_cast<std::size_t>(c)];
}

// The command of that exact name (byte for byte, case-sensitive, no prefix or alias), or none.
[[nodiscard]] std::optional<Command> match_command(std::string_view name) noexcept;

} // namespace vellum::plugin
