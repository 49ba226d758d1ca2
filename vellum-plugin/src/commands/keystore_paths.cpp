/*
 * Splits paths given by the page into text components, and wraps an open directory descriptor
 * through which the keystore directory's entries are listed, inspected, read and removed by name.
 * Every DirectoryFd method works from m_fd, by *at calls or by a second descriptor opened from it,
 * so the directory used stays the same even if its path is renamed between calls. System failures
 * become PluginError::io carrying the errno code, built by io_failure.
 */
#include "commands/keystore_paths.h"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"

namespace vellum::plugin {

namespace {

// The failure of a system call with that errno value.
std::unexpected<PluginError> io_failure(int e)
{
    return std::unexpected(PluginError::io(errno_code(e)));
}

// Deleter for the DIR stream: closedir also closes the descriptor that fdopendir took over, so the
// copy made in entry_names is closed exactly once.
struct CloseDir {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

} // namespace

std::vector<std::string_view> path_components(std::string_view path)
{
    std::vector<std::string_view> out;
    // The root marker is recorded once, however many leading slashes there are; the loop below
    // then skips the empty part before the first name.
    if (path.starts_with('/'))
        out.push_back(path.substr(0, 1));
    std::size_t i = 0;
    while (i < path.size()) {
        // find gives npos when no slash remains, and min clamps it to the size, so the last part
        // runs to the end and i becomes size + 1, which ends the loop. For example, "/a//b/./c/"
        // gives "/", "a", "b", "c".
        const std::size_t end = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".")
            out.push_back(part);
        i = end + 1;
    }
    return out;
}

std::optional<std::string_view> last_path_component(std::string_view path)
{
    const auto parts = path_components(path);
    // "" has no parts, "/" ends in the root marker and "a/b/.." ends in "..", so none of them
    // names an entry; "a/./" gives "a".
    if (parts.empty() || parts.back() == "/" || parts.back() == "..")
        return std::nullopt;
    return parts.back();
}

PluginResult<DirectoryFd> DirectoryFd::open(const std::filesystem::path& dir)
{
    // O_DIRECTORY makes the call fail with ENOTDIR when the path is not a directory, and O_CLOEXEC
    // keeps the descriptor out of child processes.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return io_failure(errno);
    return DirectoryFd(fd);
}

DirectoryFd::~DirectoryFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

PluginResult<std::vector<std::string>> DirectoryFd::entry_names() const
{
    // fdopendir takes over the descriptor it is given; this one stays ours.
    const int copy = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return io_failure(errno);
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(copy));
    // If fdopendir fails, the stream never owned the copy, so it is closed here by hand; errno is
    // saved first because close may change it.
    if (!dir) {
        const int e = errno;
        ::close(copy);
        return io_failure(e);
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end of the listing and on an error; clearing errno
        // beforehand is the only way to tell the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                return io_failure(errno);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    return names;
}

std::optional<struct stat> DirectoryFd::entry_status(const std::string& name) const
{
    struct stat st{};
    // Any failure, whether a missing entry or a denied permission, gives none, and the errno is
    // dropped.
    if (::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st;
}

bool DirectoryFd::is_regular_file(const std::string& name) const
{
    const auto st = entry_status(name);
    return st && S_ISREG(st->st_mode);
}

PluginResult<std::vector<std::uint8_t>> DirectoryFd::read_file(const std::string& name) const
{
    return read_whole_file(name, m_fd, true);
}

PluginResult<void> DirectoryFd::remove_file(const std::string& name) const
{
    // With flags 0, unlinkat refuses a directory (that needs AT_REMOVEDIR), so only non-directory
    // entries can be removed this way.
    if (::unlinkat(m_fd, name.c_str(), 0) != 0)
        return io_failure(errno);
    return {};
}

} // namespace vellum::plugin
