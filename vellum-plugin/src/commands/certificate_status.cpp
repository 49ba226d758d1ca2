#include "commands/commands.h"

namespace vellum::plugin::commands {

shell::InvokeReply certificate_status(CommandContext& ctx)
{
    return not_implemented(ctx);
}

} // namespace vellum::plugin::commands
