/*
 * Answers any command routed here with an "other" error that names the command.
 */
#include <fmt/format.h>

#include "commands/commands.h"

namespace vellum::plugin::commands {

shell::InvokeReply not_implemented(const CommandContext& ctx)
{
    return error_reply(PluginError::other(fmt::format("not implemented: {}", ctx.command)));
}

} // namespace vellum::plugin::commands
