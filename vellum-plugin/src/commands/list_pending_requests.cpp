#include "commands/commands.h"

namespace vellum::plugin::commands {

shell::InvokeReply list_pending_requests(CommandContext& ctx)
{
    return not_implemented(ctx);
}

} // namespace vellum::plugin::commands
