#include "commands/keystore_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "commands/commands.h"
#include "commands/keystore_target.h"
#include "core/text.h"
#include "crypto/certificate.h"

namespace vellum::plugin {

namespace fs = std::filesystem;
using core::CoreError;

namespace {

fs::path keystore_dir_under(const fs::path& home)
{
    return home / "ehealth" / "keystore";
}

} // namespace

PluginResult<fs::path> keystore_dir(const shell::AppHandle& app)
{
    const auto home = app.home_dir();
    if (!home)
        return std::unexpected(
            PluginError::other(fmt::format("cannot locate home directory: {}", home.error().text())));
    fs::path dir = keystore_dir_under(*home);
    // Created one level at a time so that what this creates is private to the user.
    fs::path walk;
    for (const auto& part : dir) {
        walk /= part;
        if (::mkdir(walk.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(PluginError::io(std::error_code(errno, std::generic_category())));
    }
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return std::unexpected(PluginError::io(ec ? ec : std::make_error_code(std::errc::not_a_directory)));
    return dir;
}

fs::path keystore_dialog_folder(const shell::AppHandle& app)
{
    const auto home = app.home_dir();
    if (!home)
        return {};
    // Only looked at: a dialog that is opened creates nothing.
    std::error_code ec;
    const fs::path dir = keystore_dir_under(*home);
    return fs::is_directory(dir, ec) ? dir : *home;
}

namespace {

// The keystore directory, made and writable.
core::Result<fs::path> usable_keystore_dir(const shell::AppHandle& app)
{
    auto dir = keystore_dir(app);
    if (!dir)
        return std::unexpected(CoreError::io(fmt::format("cannot use the keystore directory: {}", dir.error().text())));
    if (::faccessat(AT_FDCWD, dir->c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::unexpected(CoreError::io(fmt::format("cannot use the keystore directory {}: {}", path_text(*dir),
                                                         std::error_code(errno, std::generic_category()).message())));
    return std::move(*dir);
}

} // namespace

core::Result<fs::path> check_checkpoint_name(const shell::AppHandle& app, std::string_view common_name,
                                             core::Environment environment)
{
    fs::path dir = VELLUM_TRY(usable_keystore_dir(app));
    VELLUM_TRY(core::check_keystore_common_name(dir, common_name, environment));
    return dir;
}

namespace {

// "{target}.{16 hex digits}.tmp": random, so that nobody can have put a file or a link there
// in advance; created exclusively all the same.
static_assert(1 + 16 + 4 == core::temporary_name_reserve, "the room a checkpoint's name check keeps");
SystemResult<std::pair<fs::path, UniqueFd>> create_temporary(const fs::path& target)
{
    for (int attempt = 0;; ++attempt) {
        std::uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != sizeof random)
            return std::unexpected(errno_code(errno));
        fs::path tmp = target;
        tmp += fmt::format(".{:016x}.tmp", random);
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() >= 0) {
            // The umask may only take bits away; the keystore is the user's alone either way.
            if (::fchmod(fd.get(), 0600) != 0) {
                const int e = errno;
                ::unlink(tmp.c_str());
                return std::unexpected(errno_code(e));
            }
            return std::pair{std::move(tmp), std::move(fd)};
        }
        if (errno != EEXIST || attempt >= 8)
            return std::unexpected(errno_code(errno));
    }
}

} // namespace

namespace {

enum class Existing : std::uint8_t { replace, keep };

// The temporary file gets the target's name only if nothing has it yet; EEXIST otherwise. File
// systems without an exclusive rename get the same from a hard link; those without hard links
// either, from a check just before a plain rename (a checkpoint must never fail for want of
// them: eHealth has already accepted its key).
SystemResult<void> rename_exclusively(const fs::path& tmp, const fs::path& target)
{
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return std::unexpected(errno_code(errno));
    if (::link(tmp.c_str(), target.c_str()) == 0) {
        (void)::unlink(tmp.c_str());
        return {};
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return std::unexpected(errno_code(errno));
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0)
        return std::unexpected(errno_code(EEXIST));
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return std::unexpected(errno_code(errno));
    return {};
}

// Whether the write fails when its directory cannot be synced: a checkpoint's names must be on
// disk before its request may leave; a failed sync of another write only risks the new name
// falling back to the old file in a crash.
enum class NameSync : std::uint8_t { best_effort, required };

// The directory of the target synced, so that the target's new name is on disk.
SystemResult<void> sync_directory_of(const fs::path& target)
{
    UniqueFd dir(
        ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0)
        return std::unexpected(errno_code(errno));
    return {};
}

// With `claim`, the new file is claimed (base/files.h) before it takes the target's name, so that
// no other command can claim it first. A name taken exclusively (`keep`) and not synced when
// that is required is given up again; a best-effort sync that failed is left in `unsynced`.
SystemResult<void> write_then_rename(const fs::path& target, std::span<const std::uint8_t> bytes, Existing existing,
                                     NameSync name_sync, std::optional<FileClaim>* claim = nullptr,
                                     std::error_code* unsynced = nullptr)
{
    auto created = create_temporary(target);
    if (!created)
        return std::unexpected(created.error());
    auto& [tmp, fd] = *created;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : ENOSPC;
            ::unlink(tmp.c_str());
            return std::unexpected(errno_code(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // The new bytes must be on disk before the name points at them.
    if (::fsync(fd.get()) != 0 || (claim == nullptr && ::close(fd.release()) != 0)) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(errno_code(e));
    }
    if (claim != nullptr) {
        auto claimed = claim_opened_file(UniqueFd(fd.release()));
        if (!claimed) {
            ::unlink(tmp.c_str());
            return std::unexpected(errno_code(EIO));
        }
        claim->emplace(std::move(*claimed));
    }
    if (existing == Existing::keep) {
        if (auto renamed = rename_exclusively(tmp, target); !renamed) {
            if (renamed.error() == std::errc::file_exists)
                ::unlink(tmp.c_str());
            if (claim != nullptr)
                claim->reset();
            return renamed;
        }
    } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        if (claim != nullptr)
            claim->reset();
        return std::unexpected(errno_code(e));
    }
    if (auto synced = sync_directory_of(target); !synced) {
        if (name_sync == NameSync::best_effort) {
            if (unsynced != nullptr)
                *unsynced = synced.error();
            return {};
        }
        if (existing == Existing::keep) {
            ::unlink(target.c_str());
            if (claim != nullptr)
                claim->reset();
        }
        return synced;
    }
    return {};
}

} // namespace

SystemResult<void> sync_keystore_directory(const fs::path& keystore)
{
    return sync_directory_of(keystore);
}

SystemResult<void> write_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes)
{
    return write_then_rename(target, bytes, Existing::replace, NameSync::best_effort);
}

namespace {

// The sidecar of the keystore, written atomically: write_sidecar_json's error, or `io`
// "cannot write {sidecar}: {system text}".
core::Result<void> write_sidecar(const fs::path& keystore, const core::flow::SidecarRecord& record, NameSync name_sync)
{
    const std::string json = VELLUM_TRY(core::flow::write_sidecar_json(record));
    const fs::path side = sidecar_path(keystore);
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
    for (int i = 0;; ++i) {
        path = dir / keystore_file_name(request.common_name, stamp, request.environment);
        std::error_code ec;
        const bool taken = fs::exists(fs::symlink_status(path, ec)) ||
                           fs::exists(fs::symlink_status(sidecar_path(path), ec));
        if (!taken) {
            auto w = write_then_rename(path, files.keystore, Existing::keep, NameSync::required, &claim);
            if (w)
                break;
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
    return Checkpoint{std::move(path), std::move(files.record), std::make_shared<FileClaim>(std::move(*claim))};
}

core::Result<void> write_pending_record(const fs::path& keystore, const core::flow::SidecarRecord& record)
{
    return write_sidecar(keystore, record, NameSync::required);
}

void record_answer(Checkpoint& checkpoint, const core::flow::CertificateRequest& answered, shell::AppHandle& app)
{
    checkpoint.record = core::flow::sidecar_record_from_request(answered);
    if (auto written = write_sidecar(checkpoint.path, checkpoint.record, NameSync::best_effort); !written)
        app.log(shell::LogLevel::warn, desktop_log_target, written.error().message());
}

namespace {

// A file deletion: a directory in the sidecar's place stays, and is said so.
void remove_sidecar_of(const fs::path& keystore, shell::AppHandle& app)
{
    const fs::path side = sidecar_path(keystore);
    if (auto removed = remove_if_present(side); !removed)
        app.log(shell::LogLevel::warn, desktop_log_target,
                fmt::format("cannot delete sidecar {}: {}", path_text(side), removed.error().message()));
}

} // namespace

void remove_sidecar_once_durable(const fs::path& keystore, shell::AppHandle& app, std::optional<std::error_code> synced)
{
    if (!synced) {
        auto now = sync_directory_of(keystore);
        synced = now ? std::error_code{} : now.error();
    }
    if (!*synced) {
        remove_sidecar_of(keystore, app);
        return;
    }
    // A crash could keep the deletion and lose the keystore's new name: the request stays
    // listed until a resume finds the keystore on disk.
    app.log(shell::LogLevel::warn, desktop_log_target,
            fmt::format("cannot sync the directory of {}: {}; its sidecar stays until a resume finds the keystore",
                        path_text(keystore), synced->message()));
}

void remove_checkpoint(const Checkpoint& checkpoint, shell::AppHandle& app)
{
    if (auto removed = remove_if_present(checkpoint.path); !removed) {
        app.log(shell::LogLevel::warn, desktop_log_target,
                fmt::format("cannot delete pending keystore {}: {}", path_text(checkpoint.path),
                            removed.error().message()));
        return;
    }
    remove_sidecar_of(checkpoint.path, app);
}

namespace {

PluginResult<IssuedCertificate> write_keystore_over(const core::flow::IssuedKeystore& issued, const fs::path& target,
                                                    std::optional<FileClaim>* claim, std::error_code* unsynced)
{
    if (auto w = write_then_rename(target, issued.keystore, Existing::replace, NameSync::best_effort, claim, unsynced);
        !w)
        return std::unexpected(PluginError::io(w.error()));
    IssuedCertificate c;
    c.p12_path = path_text(target);
    c.p12_base64 = core::text::base64_encode(issued.keystore);
    c.subject = core::crypto::subject_text(issued.certificate);
    c.not_after = core::crypto::not_after_text(issued.certificate);
    c.public_key_identifier = issued.public_key_identifier;
    c.etk_to_be_activated = issued.etk_to_be_activated;
    c.warnings = issued.warnings;
    return c;
}

} // namespace

PluginResult<IssuedCertificate> write_keystore_atomically(const core::flow::IssuedKeystore& issued,
                                                          const fs::path& target, std::optional<FileClaim>* claim)
{
    return write_keystore_over(issued, target, claim, nullptr);
}

PluginResult<IssuedCertificate> write_final_keystore(const core::flow::IssuedKeystore& issued, const fs::path& target,
                                                     shell::AppHandle& app, std::optional<FileClaim>* claim)
{
    std::error_code unsynced;
    auto written = VELLUM_TRY(write_keystore_over(issued, target, claim, &unsynced));
    remove_sidecar_once_durable(target, app, unsynced);
    return written;
}

PluginResult<RequestOutcome> finish_outcome(core::flow::FlowOutcome outcome, const fs::path& keystore_path,
                                            const core::flow::SidecarRecord& record, shell::AppHandle& app)
{
    if (auto* pending = std::get_if<core::flow::PendingOutcome>(&outcome))
        return PendingRequestOutcome{pending_request_from_sidecar(keystore_path, record), pending->reason,
                                     pending->detail};
    // The final keystore is claimed before it has its name and until its sidecar is gone: a
    // discard in another window that finds it meanwhile waits, and then leaves it.
    std::optional<FileClaim> claim;
    return IssuedOutcome{
        VELLUM_TRY(write_final_keystore(std::get<core::flow::IssuedKeystore>(outcome), keystore_path, app, &claim))};
}

} // namespace vellum::plugin
