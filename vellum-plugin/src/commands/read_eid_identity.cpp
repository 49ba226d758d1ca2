#include "commands/commands.h"

namespace vellum::plugin::commands {

shell::InvokeReply read_eid_identity(CommandContext& ctx)
{
    return not_implemented(ctx);
}

} // namespace vellum::plugin::commands
