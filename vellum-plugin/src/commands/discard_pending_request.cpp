/*
 * Answers discard_pending_request by handing the keystore path to discard_pending_files, replying
 * with no value or its error.
 */
#include "commands/commands.h"
#include "keystore/pending_requests.h"

namespace vellum::plugin::commands {

shell::InvokeReply discard_pending_request(CommandContext& ctx)
{
    return resolve_unit_reply(discard_pending_files(*ctx.app, ctx.args_as<DiscardPendingRequestArgs>().keystore_path));
}

} // namespace vellum::plugin::commands
