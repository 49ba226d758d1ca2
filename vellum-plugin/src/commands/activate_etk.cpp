#include "commands/commands.h"

namespace vellum::plugin::commands {

shell::InvokeReply activate_etk(CommandContext& ctx)
{
    return not_implemented(ctx);
}

} // namespace vellum::plugin::commands
