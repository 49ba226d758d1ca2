/*
 * Commands that hand the PIN entered on the page to the waiting PIN request, or cancel that
 * request, both through the shared PIN state in the context.
 */
#include "commands/commands.h"

namespace vellum::plugin::commands {

shell::InvokeReply submit_pin(CommandContext& ctx)
{
    // The PIN is moved out of the command's arguments into submit_pin.
    return resolve_unit_reply(plugin::submit_pin(*ctx.pin_state, std::move(ctx.args_as<SubmitPinArgs>().pin)));
}

shell::InvokeReply cancel_pin_request(CommandContext& ctx)
{
    plugin::cancel_pin_request(*ctx.pin_state);
    return resolve_unit_reply({});
}

} // namespace vellum::plugin::commands
