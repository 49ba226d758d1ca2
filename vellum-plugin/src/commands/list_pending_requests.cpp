/*
 * Answers list-pending-requests. Each keystore-and-sidecar pair that list_pending_files finds in
 * the keystore directory becomes a PendingRequest built from its sidecar record. The reply is
 * their JSON array in the order they were found, and a failed scan becomes the reply's error.
 */
#include "commands/commands.h"
#include "commands/outcome.h"
#include "keystore/pending_requests.h"

namespace vellum::plugin::commands {

namespace {

PluginResult<std::vector<PendingRequest>> scan_pending_requests(const CommandContext& ctx)
{
    const auto pending = VELLUM_TRY(list_pending_files(*ctx.app));
    std::vector<PendingRequest> found;
    // Exactly one PendingRequest is built per pair found, so reserving the full count avoids
    // growing the vector.
    found.reserve(pending.size());
    for (const PendingFiles& files : pending)
        found.push_back(pending_request_from_sidecar(files.keystore, files.record));
    return found;
}

} // namespace

shell::InvokeReply list_pending_requests(CommandContext& ctx)
{
    return resolve_value_reply(scan_pending_requests(ctx), [](const std::vector<PendingRequest>& list) {
        auto out = nlohmann::ordered_json::array();
        for (const auto& p : list)
            out.push_back(pending_request_json(p));
        return out;
    });
}

} // namespace vellum::plugin::commands
