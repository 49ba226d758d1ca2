#include "keystore/durable_write.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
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
constexpr std::string_view temporary_suffix = ".tmp";
constexpr std::size_t temporary_digits = 16;
static_assert(1 + temporary_digits + temporary_suffix.size() == temporary_name_reserve,
              "the room a checkpoint's name check keeps");

// Whether the name is one of create_temporary's for the target (the digits in lower case).
bool is_temporary_of(std::string_view name, std::string_view target)
{
    if (name.size() != target.size() + temporary_name_reserve || !name.starts_with(target) ||
        !name.ends_with(temporary_suffix) || name[target.size()] != '.')
        return false;
    const std::string_view digits = name.substr(target.size() + 1, temporary_digits);
    return std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The same file at the name as the one open at the descriptor.
bool still_named(int dir_fd, const char* name, int fd)
{
    struct stat named{};
    struct stat opened{};
    return ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// A write holds its temporary file locked for as long as the file has its name, so that a
// cleaner tells it from one a crash left; a file system without locks holds nothing, and its
// temporary files are then never taken for left ones (remove_left_temporaries).
bool hold(int fd)
{
    int rc = 0;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    return rc == 0 || errno == ENOLCK;
}

SystemResult<std::pair<fs::path, UniqueFd>> create_temporary(const fs::path& target)
{
    for (int attempt = 0;; ++attempt) {
        std::uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != sizeof random)
            return std::unexpected(errno_code(errno));
        fs::path tmp = target;
        tmp += fmt::format(".{:016x}{}", random, temporary_suffix);
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() >= 0) {
            // The umask may only take bits away; the keystore is the user's alone either way.
            if (!hold(fd.get()) || ::fchmod(fd.get(), 0600) != 0) {
                const int e = errno;
                ::unlink(tmp.c_str());
                return std::unexpected(errno_code(e));
            }
            // A cleaner may have taken the file for a left one before it was locked: that name
            // is no longer this file's.
            if (still_named(AT_FDCWD, tmp.c_str(), fd.get()))
                return std::pair{std::move(tmp), std::move(fd)};
            errno = EEXIST;
        }
        if (errno != EEXIST || attempt >= 8)
            return std::unexpected(errno_code(errno));
    }
}

// The temporary file of a write removed when the write ends without renaming it.
class TemporaryName {
public:
    explicit TemporaryName(const fs::path& path) noexcept : m_path(&path) {}
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName()
    {
        if (m_path != nullptr)
            (void)::unlink(m_path->c_str());
    }
    // The file has the target's name now.
    void renamed() noexcept { m_path = nullptr; }

private:
    const fs::path* m_path;
};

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
    remove_left_temporaries_of(target);
    auto created = create_temporary(target);
    if (!created)
        return std::unexpected(created.error());
    auto& [tmp, fd] = *created;
    TemporaryName owned(tmp);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::unexpected(errno_code(n < 0 ? errno : ENOSPC));
        done += static_cast<std::size_t>(n);
    }
    // The new bytes must be on disk before the name points at them.
    if (::fsync(fd.get()) != 0)
        return std::unexpected(errno_code(errno));
    if (claim != nullptr) {
        // The claim's lock is the temporary file's own, on the same descriptor.
        auto claimed = claim_opened_file(UniqueFd(fd.release()));
        if (!claimed)
            return std::unexpected(errno_code(EIO));
        claim->emplace(std::move(*claimed));
    }
    if (existing == Existing::keep) {
        if (auto renamed = rename_exclusively(tmp, target); !renamed) {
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
    owned.renamed();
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

void remove_left_temporaries(const DirectoryFd& dir, std::span<const std::string> entries,
                             std::span<const std::string> targets)
{
    for (const auto& name : entries) {
        if (std::ranges::none_of(targets, [&](const std::string& target) { return is_temporary_of(name, target); }))
            continue;
        // Only a regular file that no write holds: a link is not followed, a FIFO not waited on.
        const UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st{};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(dir.get(), name.c_str(), fd.get()))
            continue;
        (void)::unlinkat(dir.get(), name.c_str(), 0);
    }
}

namespace {

void remove_left_temporaries_beside(const fs::path& file, std::span<const std::string> targets)
{
    const auto dir = DirectoryFd::open_parent_of(file);
    if (!dir)
        return;
    if (const auto entries = dir->entry_names())
        remove_left_temporaries(*dir, *entries, targets);
}

} // namespace

void remove_left_temporaries_of(const fs::path& target)
{
    const std::string targets[] = {target.filename().native()};
    remove_left_temporaries_beside(target, targets);
}

void remove_left_keystore_temporaries(const fs::path& keystore)
{
    remove_left_temporaries_beside(keystore, keystore_file_family(keystore.filename().native()));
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
