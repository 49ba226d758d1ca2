/*
 * Reads, writes and removes the ETK checkpoint file beside a keystore, turning file-system
 * failures into `io` errors that name the path. Writing goes through write_then_rename with a
 * required directory sync. Removal syncs the keystore directory first, so the checkpoint goes only
 * after the final keystore's name is on disk.
 */
#include "keystore/etk_checkpoint.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "keystore/durable_write.h"
#include "keystore/names.h"

namespace vellum::plugin {

namespace fs = std::filesystem;

PluginResult<std::optional<std::vector<std::uint8_t>>> read_etk_checkpoint_file(const fs::path& keystore)
{
    const fs::path path = etk_checkpoint_path(keystore);
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    // Tested before ec, so a missing checkpoint gives none whatever ec holds; any other failure to
    // get its status is a read error.
    if (status.type() == fs::file_type::not_found)
        return std::nullopt;
    const auto cannot_read = [&](std::string_view why) {
        return std::unexpected(PluginError::io(fmt::format("cannot read {}: {}", path_text(path), why)));
    };
    if (ec)
        return cannot_read(ec.message());
    auto bytes = read_whole_file(path.native(), AT_FDCWD, true);
    if (!bytes)
        return cannot_read(bytes.error().text());
    return std::move(*bytes);
}

PluginResult<void> write_etk_checkpoint_file(const fs::path& keystore, std::span<const std::uint8_t> bytes)
{
    const fs::path path = etk_checkpoint_path(keystore);
    // NameSync::required: a failed directory sync fails the whole write, so no caller goes on with
    // a checkpoint whose name a crash could still lose.
    if (auto written = write_then_rename(path, bytes, Existing::replace, NameSync::required); !written)
        return std::unexpected(
            PluginError::io(fmt::format("cannot write {}: {}", path_text(path), written.error().message())));
    return {};
}

void remove_etk_checkpoint(const fs::path& keystore, shell::AppHandle& app)
{
    const fs::path path = etk_checkpoint_path(keystore);
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found)
        return;
    // A crash could keep the deletion and lose the final keystore's new name, and with it the
    // only copy of the key.
    if (auto synced = sync_keystore_directory(keystore); !synced) {
        log_warning(app, fmt::format("cannot sync the directory of {}: {}; {} stays", path_text(keystore),
                                     synced.error().message(), path_text(path)));
        return;
    }
    // A checkpoint that vanished since the status check is no failure here, as remove_if_present
    // treats nothing there as success.
    if (auto removed = remove_if_present(path); !removed)
        log_warning(app, fmt::format("cannot delete {}: {}", path_text(path), removed.error().message()));
}

} // namespace vellum::plugin
