#pragma once

// The pending requests of the keystore directory: each a pending keystore and its sidecar,
// listed, read back for a resume and discarded.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "base/plugin_error.h"
#include "flow/pending.h"

namespace vellum::plugin {

struct PendingFiles {
    std::filesystem::path keystore;
    core::flow::SidecarRecord record;
};

// Every pair in the keystore directory of a regular sidecar file and a regular keystore file
// beside it, newest first (equal times in the listing's order). A sidecar that cannot be read
// or decoded (one of a newer format too) is logged, and its request listed from what the
// keystore's name and file say (as read_pending_record rebuilds it, without the key's
// identifier, which needs the password); a sidecar without keystore is logged and skipped. The
// temporary files a crash left beside a listed keystore are removed
// (remove_left_temporaries). keystore_dir's error, or `io` when the directory cannot be listed.
[[nodiscard]] PluginResult<std::vector<PendingFiles>> list_pending_files(shell::AppHandle& app);

// The record of the pending keystore at the path: its sidecar's, or, when the sidecar cannot be
// read or decoded (missing, no regular file, a link, malformed), one rebuilt from the keystore's
// name and file (the key's identifier from the keystore itself); a sidecar that is there is
// logged and left as it is. A sidecar of a newer format gives sidecar_of_newer_format's error.
[[nodiscard]] PluginResult<core::flow::SidecarRecord> read_pending_record(const std::filesystem::path& keystore,
                                                                          std::string_view public_key_identifier,
                                                                          shell::AppHandle& app);

// Deletes the keystore the page names and its sidecar, once both are what the listing offers:
// the path's parent is the keystore directory component for component, the name a keystore's,
// both files regular files reached through the directory's own descriptor. A keystore that
// turns out issued loses only its sidecar (`keystore_completed`). Refusals: `other` "invalid
// keystore path" or "not a pending request of this keystore directory: {path}".
[[nodiscard]] PluginResult<void> discard_pending_files(const shell::AppHandle& app, const std::string& keystore_path);

} // namespace vellum::plugin
