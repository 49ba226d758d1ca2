#include "lib/command_table.h"

namespace vellum::plugin {

std::optional<Command> match_command(std::string_view name) noexcept
{
    // The length picks the few candidates; only those are compared.
    auto is = [&](Command c) { return name == command_name(c); };
    switch (name.size()) {
    case 10:
        if (is(Command::submit_pin))
            return Command::submit_pin;
        break;
    case 12:
        for (auto c : {Command::list_readers, Command::activate_etk, Command::complete_etk})
            if (is(c))
                return c;
        break;
    case 16:
        if (is(Command::inspect_keystore))
            return Command::inspect_keystore;
        break;
    case 17:
        for (auto c : {Command::read_eid_identity, Command::renew_certificate, Command::list_certificates})
            if (is(c))
                return c;
        break;
    case 18:
        for (auto c : {Command::revoke_certificate, Command::certificate_status, Command::cancel_pin_request})
            if (is(c))
                return c;
        break;
    case 19:
        if (is(Command::request_certificate))
            return Command::request_certificate;
        break;
    case 21:
        if (is(Command::list_pending_requests))
            return Command::list_pending_requests;
        break;
    case 23:
        if (is(Command::discard_pending_request))
            return Command::discard_pending_request;
        break;
    case 26:
        if (is(Command::resume_certificate_request))
            return Command::resume_certificate_request;
        break;
    default:
        break;
    }
    return std::nullopt;
}

} // namespace vellum::plugin
