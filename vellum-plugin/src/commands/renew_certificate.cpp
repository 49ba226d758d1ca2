#include "commands/commands.h"

namespace vellum::plugin::commands {

shell::InvokeReply renew_certificate(CommandContext& ctx)
{
    return not_implemented(ctx);
}

} // namespace vellum::plugin::commands
