#include "commands/commands.h"

namespace vellum::plugin::commands {

shell::InvokeReply list_readers(CommandContext& ctx)
{
    return not_implemented(ctx);
}

} // namespace vellum::plugin::commands
