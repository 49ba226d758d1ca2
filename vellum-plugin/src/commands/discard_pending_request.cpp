#include <fmt/format.h>

#include "base/files.h"
#include "commands/commands.h"
#include "commands/keystore_files.h"
#include "commands/keystore_paths.h"
#include "core/text.h"
#include "crypto/keystore_reader.h"

namespace vellum::plugin::commands {

namespace {

// The page names the files to delete, so nothing here trusts the path beyond its text: the
// parent must be the keystore directory component for component (nothing resolved, so ".."
// and links never lead in), and both files are then reached by name through the directory's
// own descriptor and must be regular files themselves, not links.
PluginResult<void> discard(const CommandContext& ctx)
{
    const std::string& keystore_path = ctx.args_as<DiscardPendingRequestArgs>().keystore_path;
    const std::filesystem::path dir_path = VELLUM_TRY(keystore_dir(*ctx.app));

    const auto last = last_path_component(keystore_path);
    if (!last || !core::text::is_utf8(*last))
        return std::unexpected(PluginError::other("invalid keystore path"));
    const auto refuse = [&] {
        return std::unexpected(
            PluginError::other(fmt::format("not a pending request of this keystore directory: {}", keystore_path)));
    };

    const std::string name(*last);
    if (!core::keystore_name_environment(name))
        return refuse();
    // A NUL would end the name early for the system; a path that ends in "/" or "/." names
    // its sidecar inside the keystore, where none can be.
    if (keystore_path.find('\0') != std::string::npos || !keystore_path.ends_with(name))
        return refuse();
    auto parent = path_components(keystore_path);
    parent.pop_back();
    const std::string& dir_text = dir_path.native();
    if (parent.empty() || parent.front() != "/" || parent != path_components(dir_text))
        return refuse();

    const auto dir = VELLUM_TRY(DirectoryFd::open(dir_path));
    const std::string sidecar = name + std::string(pending_suffix);
    if (!dir.is_regular_file(sidecar))
        return refuse();
    // A missing keystore is left to the deletion to report; anything but a regular file is
    // no keystore of this system.
    const auto st = dir.entry_status(name);
    if (st && !S_ISREG(st->st_mode))
        return refuse();

    // A command of another window may be completing this request: wait for it. A request it
    // completed meanwhile has lost its sidecar and is no pending request any more; its keystore
    // holds the key of an issued certificate and stays.
    std::optional<FileClaim> claim;
    if (st) {
        claim.emplace(VELLUM_TRY(claim_file_in(dir.get(), name)));
        if (!dir.is_regular_file(sidecar))
            return refuse();
        // An issued keystore whose sidecar stayed (the program stopped between writing the one
        // and deleting the other) holds the only copy of the certificate's key: only the
        // sidecar goes, as a resume of it would do.
        if (const auto bytes = dir.read_file(name)) {
            if (const auto keys = core::crypto::keys_in_clear(*bytes); keys && *keys > 1) {
                VELLUM_TRY(dir.remove_file(sidecar));
                return std::unexpected(PluginError(core::CoreError::keystore_completed()));
            }
        }
    }

    VELLUM_TRY(dir.remove_file(name));
    VELLUM_TRY(dir.remove_file(sidecar));
    return {};
}

} // namespace

shell::InvokeReply discard_pending_request(CommandContext& ctx)
{
    return resolve_unit_reply(discard(ctx));
}

} // namespace vellum::plugin::commands
