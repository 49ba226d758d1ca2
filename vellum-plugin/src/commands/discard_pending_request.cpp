#include "commands/commands.h"

namespace vellum::plugin::commands {

shell::InvokeReply discard_pending_request(CommandContext& ctx)
{
    return not_implemented(ctx);
}

} // namespace vellum::plugin::commands
