#include "commands/commands.h"

namespace vellum::plugin::commands {

shell::InvokeReply list_certificates(CommandContext& ctx)
{
    return not_implemented(ctx);
}

} // namespace vellum::plugin::commands
