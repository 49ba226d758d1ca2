#include "commands/commands.h"

namespace vellum::plugin::commands {

shell::InvokeReply inspect_keystore(CommandContext& ctx)
{
    return not_implemented(ctx);
}

} // namespace vellum::plugin::commands
