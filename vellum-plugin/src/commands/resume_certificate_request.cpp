#include "commands/commands.h"

namespace vellum::plugin::commands {

std::optional<shell::InvokeReply> prepare_resume_certificate_request(CommandContext&)
{
    return std::nullopt;
}

shell::InvokeReply resume_certificate_request(CommandContext& ctx)
{
    return not_implemented(ctx);
}

} // namespace vellum::plugin::commands
