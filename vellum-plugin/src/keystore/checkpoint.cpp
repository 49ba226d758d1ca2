/*
 * Places and maintains the checkpoint of a certificate request in the keystore directory: a
 * pending keystore file plus a sidecar holding its JSON record. write_checkpoint checks the
 * directory and the name, finds a free time-stamped name, writes the keystore there by exclusive
 * rename while taking a file claim, then writes the sidecar. record_answer and
 * write_pending_record rewrite the sidecar later, restore_sidecar recreates a missing one, and
 * remove_checkpoint deletes the pair. Every sidecar write except restore_sidecar's goes through
 * write_sidecar, which serializes the record and replaces the file by a rename.
 */
#include "keystore/checkpoint.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <span>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "flow/request.h"
#include "keystore/directory.h"
#include "keystore/durable_write.h"
#include "keystore/final_keystore.h"
#include "keystore/names.h"

namespace vellum::plugin {

namespace fs = std::filesystem;
using core::CoreError;

namespace {

// The keystore directory, made and writable.
core::Result<fs::path> usable_keystore_dir(const shell::AppHandle& app)
{
    auto dir = keystore_dir(app);
    if (!dir)
        return std::unexpected(CoreError::io(fmt::format("cannot use the keystore directory: {}", dir.error().text())));
    // W_OK and X_OK together are what creating entries in a directory needs; AT_EACCESS checks
    // them for the effective ids, and errno is read right after the failing call.
    if (::faccessat(AT_FDCWD, dir->c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::unexpected(CoreError::io(fmt::format("cannot use the keystore directory {}: {}", path_text(*dir),
                                                         std::error_code(errno, std::generic_category()).message())));
    return std::move(*dir);
}

} // namespace

core::Result<fs::path> check_checkpoint_name(const shell::AppHandle& app, std::string_view common_name,
                                             core::Environment environment)
{
    // The directory is made and checked first, because the name check looks at what that directory
    // already holds.
    fs::path dir = VELLUM_TRY(usable_keystore_dir(app));
    VELLUM_TRY(check_keystore_common_name(dir, common_name, environment));
    return dir;
}

namespace {

// The sidecar of the keystore, written atomically: write_sidecar_json's error, or `io`
// "cannot write {sidecar}: {system text}".
core::Result<void> write_sidecar(const fs::path& keystore, const core::flow::SidecarRecord& record, NameSync name_sync)
{
    // A record that cannot be serialized fails here, before any file is touched.
    const std::string json = VELLUM_TRY(core::flow::write_sidecar_json(record));
    const fs::path side = sidecar_path(keystore);
    // Existing::replace overwrites a previous sidecar; name_sync decides whether a failed sync of
    // the directory fails the write.
    if (auto w = write_then_rename(side, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                                   Existing::replace, name_sync);
        !w)
        return std::unexpected(CoreError::io(fmt::format("cannot write {}: {}", path_text(side), w.error().message())));
    return {};
}

} // namespace

core::Result<Checkpoint> write_checkpoint(const shell::AppHandle& app, const core::flow::CertificateRequest& request,
                                          const core::SecretString& password)
{
    const fs::path dir = VELLUM_TRY(check_checkpoint_name(app, request.common_name, request.environment));
    auto files = VELLUM_TRY(core::flow::checkpoint_files(request, password));

    // Another request of the same name in the same second keeps its files: take the next
    // free second instead (the name stays in the form the inspection reads back). The name is
    // taken by an exclusive rename, so that another instance of the program checkpointing at
    // the same moment cannot write over it either.
    auto stamp = std::chrono::floor<std::chrono::seconds>(request.created_at);
    fs::path path;
    std::optional<FileClaim> claim;
    // Tries stamp, stamp+1 s and so on: with max_checkpoint_shift 3600, i runs 0 to 3600, so 3601
    // names are tried before it gives up with the file_exists text.
    for (int i = 0;; ++i) {
        path = dir / keystore_file_name(request.common_name, stamp, request.environment);
        std::error_code ec;
        // symlink_status counts a link, even a dangling one, as taken; both the keystore's and the
        // sidecar's names must be free.
        const bool taken = fs::exists(fs::symlink_status(path, ec)) ||
                           fs::exists(fs::symlink_status(sidecar_path(path), ec));
        if (!taken) {
            auto w = write_then_rename(path, files.keystore, Existing::keep, NameSync::required, &claim);
            if (w)
                break;
            // file_exists means another writer took the name after the check, so the loop moves on
            // a second; any other error stops the checkpoint.
            if (w.error() != std::errc::file_exists)
                return std::unexpected(
                    CoreError::io(fmt::format("cannot write {}: {}", path_text(path), w.error().message())));
        }
        if (i >= max_checkpoint_shift)
            return std::unexpected(CoreError::io(fmt::format("cannot write {}: {}", path_text(path),
                                                             std::make_error_code(std::errc::file_exists).message())));
        stamp += std::chrono::seconds(1);
    }

    if (auto written = write_sidecar(path, files.record, NameSync::required); !written) {
        // Its name was free when the keystore took its own: a sidecar there is this one.
        (void)remove_if_present(path);
        (void)remove_if_present(sidecar_path(path));
        return std::unexpected(std::move(written).error());
    }
    // write_then_rename filled claim before its success broke the loop; the shared_ptr lets copies
    // of the Checkpoint share the one claim.
    return Checkpoint{std::move(path), std::move(files.record), std::make_shared<FileClaim>(std::move(*claim))};
}

core::Result<void> write_pending_record(const fs::path& keystore, const core::flow::SidecarRecord& record)
{
    return write_sidecar(keystore, record, NameSync::required);
}

void record_answer(Checkpoint& checkpoint, const core::flow::CertificateRequest& answered, shell::AppHandle& app)
{
    checkpoint.record = core::flow::sidecar_record_from_request(answered);
    // best_effort: the rename has happened even when the directory sync fails, so only real write
    // failures are logged.
    if (auto written = write_sidecar(checkpoint.path, checkpoint.record, NameSync::best_effort); !written)
        log_warning(app, written.error().message());
}

void restore_sidecar(const fs::path& keystore, const core::flow::SidecarRecord& record, shell::AppHandle& app)
{
    const fs::path side = sidecar_path(keystore);
    std::error_code ec;
    // A sidecar already there, or a link in its place, is left untouched; only an absent one is
    // written.
    if (fs::exists(fs::symlink_status(side, ec)))
        return;
    const auto text = path_text(side);
    if (auto json = core::flow::write_sidecar_json(record); !json)
        log_warning(app, fmt::format("cannot write sidecar {}: {}", text, json.error().message()));
    else if (auto written = write_file_atomically(side, std::span(reinterpret_cast<const std::uint8_t*>(json->data()),
                                                                  json->size()));
             !written)
        log_warning(app, fmt::format("cannot write sidecar {}: {}", text, written.error().message()));
}

void remove_checkpoint(const Checkpoint& checkpoint, shell::AppHandle& app)
{
    // remove_if_present counts a missing file as removed, so removing a checkpoint twice logs
    // nothing.
    if (auto removed = remove_if_present(checkpoint.path); !removed) {
        log_warning(app, fmt::format("cannot delete pending keystore {}: {}", path_text(checkpoint.path),
                                     removed.error().message()));
        return;
    }
    remove_sidecar(checkpoint.path, app);
}

} // namespace vellum::plugin
