#include "base/files.h"

#include <cerrno>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"

namespace vellum::plugin {

namespace {

PluginError os_error(int e)
{
    return PluginError::io(errno_code(e));
}

PluginError too_large()
{
    return PluginError::io(fmt::format("file is larger than {} bytes", max_read_size));
}

} // namespace

std::string path_text(const std::filesystem::path& path)
{
    return core::text::utf8_lossy(path.native());
}

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

namespace {

// The checks and the bounded read of read_whole_file, on a file it has opened.
PluginResult<std::vector<std::uint8_t>> read_opened_file(const UniqueFd& fd)
{
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(os_error(errno));
    if (S_ISDIR(st.st_mode))
        return std::unexpected(os_error(EISDIR));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(PluginError::io("not a regular file"));
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_read_size)
        return std::unexpected(too_large());

    // The size is only a hint: the file may grow while it is read, and the limit holds anyway.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() > max_read_size)
                return std::unexpected(too_large());
            bytes.resize(std::min(bytes.size() * 2 + 4096, max_read_size + 1));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

PluginResult<UniqueFd> open_for_reading(const std::string& path, int dir_fd, bool no_follow)
{
    // The system would read the name only up to a NUL, which is another file.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(PluginError::io("file name contained an unexpected NUL byte"));
    // O_NONBLOCK: opening a FIFO must not wait for a writer; on a regular file it changes nothing.
    UniqueFd fd(::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0)));
    if (fd.get() < 0)
        return std::unexpected(os_error(errno));
    return fd;
}

// Waits for the claim's lock; a file system without locks claims nothing and is not refused.
PluginResult<void> lock_exclusively(int fd)
{
    int rc = 0;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0 && errno != ENOLCK)
        return std::unexpected(os_error(errno));
    return {};
}

} // namespace

PluginResult<std::vector<std::uint8_t>> read_whole_file(const std::string& path, int dir_fd, bool no_follow)
{
    const UniqueFd fd = VELLUM_TRY(open_for_reading(path, dir_fd, no_follow));
    return read_opened_file(fd);
}

PluginResult<FileClaim> claim_opened_file(UniqueFd fd)
{
    VELLUM_TRY(lock_exclusively(fd.get()));
    return FileClaim(std::move(fd));
}

namespace {

// The file at the name, locked once no other claim holds it. Whatever is no regular file is
// given back unlocked, for the caller's own refusal.
PluginResult<UniqueFd> open_claimed(const std::string& path, int dir_fd, bool no_follow)
{
    for (;;) {
        UniqueFd fd = VELLUM_TRY(open_for_reading(path, dir_fd, no_follow));
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0)
            return std::unexpected(os_error(errno));
        if (!S_ISREG(st.st_mode))
            return fd;
        VELLUM_TRY(lock_exclusively(fd.get()));
        // The holder may have replaced the file (its final write renames over it) or
        // removed it: the claim is on the file at the name now.
        struct stat now{};
        if (::fstatat(dir_fd, path.c_str(), &now, no_follow ? AT_SYMLINK_NOFOLLOW : 0) != 0)
            return std::unexpected(os_error(errno));
        if (now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            return fd;
    }
}

} // namespace

PluginResult<ClaimedFile> claim_file(const std::string& path)
{
    UniqueFd fd = VELLUM_TRY(open_claimed(path, AT_FDCWD, false));
    auto bytes = VELLUM_TRY(read_opened_file(fd));
    return ClaimedFile{FileClaim(std::move(fd)), std::move(bytes)};
}

PluginResult<FileClaim> claim_file_in(int dir_fd, const std::string& name)
{
    UniqueFd fd = VELLUM_TRY(open_claimed(name, dir_fd, true));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(os_error(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(PluginError::io("not a regular file"));
    return FileClaim(std::move(fd));
}

} // namespace vellum::plugin
