#pragma once

// The ETK key of a registration that complete_etk has under way, kept beside its keystore from
// before completeETKregistration leaves until the final keystore is on disk: eHealth may
// register the key whatever becomes of the answer. It is a keystore under the keystore's own
// password (core::flow::etk_checkpoint_keystore) at etk_checkpoint_path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "app_handle.h"
#include "base/plugin_error.h"

namespace vellum::plugin {

// The checkpoint beside the keystore; none when nothing stands there. `io` "cannot read {path}:
// {reason}" with read_whole_file's reasons (a link is refused).
[[nodiscard]] PluginResult<std::optional<std::vector<std::uint8_t>>> read_etk_checkpoint_file(
    const std::filesystem::path& keystore);

// The checkpoint written over any earlier one, its name on disk before this returns.
// `io` "cannot write {path}: {system text}".
[[nodiscard]] PluginResult<void> write_etk_checkpoint_file(const std::filesystem::path& keystore,
                                                           std::span<const std::uint8_t> bytes);

// The checkpoint deleted once the keystore's name is on disk (the directory synced first): where
// that sync or the deletion fails the checkpoint stays, and that is logged.
void remove_etk_checkpoint(const std::filesystem::path& keystore, shell::AppHandle& app);

} // namespace vellum::plugin
