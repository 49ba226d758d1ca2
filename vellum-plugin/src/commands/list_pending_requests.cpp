#include <algorithm>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/keystore_files.h"
#include "commands/keystore_paths.h"
#include "core/text.h"
#include "flow/pending.h"

namespace vellum::plugin::commands {

namespace {

namespace fs = std::filesystem;

bool is_sidecar_name(std::string_view name)
{
    return name.size() >= pending_suffix.size() && name.ends_with(pending_suffix) && core::text::is_utf8(name);
}

PluginResult<std::vector<PendingRequest>> scan_pending_requests(const CommandContext& ctx)
{
    const fs::path dir_path = VELLUM_TRY(keystore_dir(*ctx.app));
    const auto dir = VELLUM_TRY(DirectoryFd::open(dir_path));
    const auto names = VELLUM_TRY(dir.entry_names());

    std::vector<PendingRequest> found;
    for (const auto& name : names) {
        // Links are not followed: the listing offers only what a discard would accept.
        if (!is_sidecar_name(name) || !dir.is_regular_file(name))
            continue;
        const fs::path side = dir_path / name;
        const std::string keystore = name.substr(0, name.size() - pending_suffix.size());
        if (!dir.is_regular_file(keystore)) {
            ctx.warn(fmt::format("skipping sidecar without keystore: {}", path_text(side)));
            continue;
        }
        auto bytes = dir.read_file(name);
        if (!bytes) {
            ctx.warn(fmt::format("skipping sidecar {}: {}", path_text(side), bytes.error().text()));
            continue;
        }
        auto record = core::flow::read_sidecar_json(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (!record) {
            ctx.warn(fmt::format("skipping sidecar {}: {}", path_text(side), record.error().message()));
            continue;
        }
        found.push_back(pending_request_from_sidecar(dir_path / keystore, *record));
    }
    // Greater RFC 3339 text first is newest first; equal texts keep the listing's order.
    std::stable_sort(found.begin(), found.end(),
                     [](const PendingRequest& a, const PendingRequest& b) { return a.created_at > b.created_at; });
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
