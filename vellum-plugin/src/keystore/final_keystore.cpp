/*
 * Writes a request's final keystore over its target, then deletes the sidecar that marks the
 * request pending, but only once a directory sync has put the new name on disk. The write's sync
 * result is carried into remove_sidecar_once_durable, so the directory is synced again only when
 * no result is passed in. Failures after the write are logged, never returned.
 */
#include "keystore/final_keystore.h"

#include <fmt/format.h>

#include "base/log.h"
#include "keystore/durable_write.h"
#include "keystore/names.h"

namespace vellum::plugin {

namespace fs = std::filesystem;

namespace {

PluginResult<void> write_keystore_over(const core::flow::IssuedKeystore& issued, const fs::path& target,
                                       std::optional<FileClaim>* claim, std::error_code* unsynced)
{
    // best_effort: a failed directory sync does not fail the write; its error lands in `unsynced`
    // when the caller gives one.
    if (auto w = write_then_rename(target, issued.keystore, Existing::replace, NameSync::best_effort, claim, unsynced);
        !w)
        return std::unexpected(
            PluginError::io(fmt::format("cannot write {}: {}", path_text(target), w.error().message())));
    return {};
}

} // namespace

PluginResult<void> write_keystore_atomically(const core::flow::IssuedKeystore& issued, const fs::path& target,
                                             std::optional<FileClaim>* claim)
{
    return write_keystore_over(issued, target, claim, nullptr);
}

PluginResult<void> write_final_keystore(const core::flow::IssuedKeystore& issued, const fs::path& target,
                                        shell::AppHandle& app, std::optional<FileClaim>* claim)
{
    // Stays a cleared error code when the write's sync worked; it is passed on engaged, so
    // remove_sidecar_once_durable does not sync again.
    std::error_code unsynced;
    VELLUM_TRY(write_keystore_over(issued, target, claim, &unsynced));
    remove_sidecar_once_durable(target, app, unsynced);
    return {};
}

void remove_sidecar(const fs::path& keystore, shell::AppHandle& app)
{
    const fs::path side = sidecar_path(keystore);
    if (auto removed = remove_if_present(side); !removed)
        log_warning(app, fmt::format("cannot delete sidecar {}: {}", path_text(side), removed.error().message()));
}

void remove_sidecar_once_durable(const fs::path& keystore, shell::AppHandle& app, std::optional<std::error_code> synced)
{
    if (!synced) {
        auto now = sync_keystore_directory(keystore);
        // A cleared error code stands for success, so the test below reads the same for a result
        // passed in and one made here.
        synced = now ? std::error_code{} : now.error();
    }
    if (!*synced) {
        remove_sidecar(keystore, app);
        return;
    }
    // A crash could keep the deletion and lose the keystore's new name: the request stays
    // listed until a resume finds the keystore on disk.
    log_warning(app,
                fmt::format("cannot sync the directory of {}: {}; its sidecar stays until a resume finds the keystore",
                            path_text(keystore), synced->message()));
}

void remove_stale_sidecar(const fs::path& keystore, shell::AppHandle& app)
{
    const fs::path side = sidecar_path(keystore);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(side, ec)))
        return;
    // A failed sync is handed over as its error, so remove_sidecar_once_durable logs it and keeps
    // the sidecar without syncing again.
    if (auto synced = sync_keystore_directory(keystore); !synced)
        remove_sidecar_once_durable(keystore, app, synced.error());
    else if (auto removed = remove_if_present(side); !removed)
        log_warning(app, fmt::format("cannot delete stale sidecar {}: {}", path_text(side), removed.error().message()));
}

} // namespace vellum::plugin
