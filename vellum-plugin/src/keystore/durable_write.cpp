#include "keystore/durable_write.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "keystore/directory.h"
#include "keystore/names.h"

namespace vellum::plugin {

namespace fs = std::filesystem;

namespace {

// "{target}.{16 hex digits}.tmp": random, so that nobody can have put a file or a link there
// in advance; created exclusively all the same.
static_assert(1 + 16 + 4 == temporary_name_reserve, "the room a checkpoint's name check keeps");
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

// The directory of the target synced, so that the target's new name is on disk.
SystemResult<void> sync_directory_of(const fs::path& target)
{
    const auto dir = VELLUM_TRY(DirectoryFd::open_parent_of(target));
    return dir.sync();
}

} // namespace

SystemResult<void> write_then_rename(const fs::path& target, std::span<const std::uint8_t> bytes, Existing existing,
                                     NameSync name_sync, std::optional<FileClaim>* claim, std::error_code* unsynced)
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

SystemResult<void> write_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes)
{
    return write_then_rename(target, bytes, Existing::replace, NameSync::best_effort);
}

SystemResult<void> sync_keystore_directory(const fs::path& keystore)
{
    return sync_directory_of(keystore);
}

SystemResult<void> remove_if_present(const std::filesystem::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    // A directory in the sidecar's place is no sidecar of ours: left alone, and said so.
    if (S_ISDIR(st.st_mode))
        return std::unexpected(errno_code(EISDIR));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(errno_code(errno));
    return {};
}

} // namespace vellum::plugin
