#include "commands/commands.h"

namespace vellum::plugin::commands {

shell::InvokeReply request_certificate(CommandContext& ctx)
{
    return not_implemented(ctx);
}

} // namespace vellum::plugin::commands
