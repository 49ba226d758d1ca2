/*
 * Locates the keystore directory under the home directory, creating it when asked, and wraps a
 * held directory descriptor through which entries are listed, inspected, read and removed.
 * keystore_dir creates the path one component at a time with mode 0700, while
 * keystore_dialog_folder only looks. Each DirectoryFd operation resolves names against its
 * descriptor, not against a path, and errors carry the system's errno text.
 */
#include "keystore/directory.h"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vellum::plugin {

namespace fs = std::filesystem;

namespace {

fs::path keystore_dir_under(const fs::path& home)
{
    return home / "ehealth" / "keystore";
}

// The failure of a system call with that errno value.
std::unexpected<PluginError> io_failure(int e)
{
    return std::unexpected(PluginError::io(errno_code(e)));
}

struct CloseDir {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

UniqueFd open_directory(int at, const char* path)
{
    return UniqueFd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    const auto cannot_create = [](const fs::path& path, const std::error_code& ec) {
        return std::unexpected(PluginError::io(fmt::format("cannot create {}: {}", path_text(path), ec.message())));
    };
    // For /home/u the parts give "/", "/home", "/home/u", then ehealth and keystore; existing
    // components fail with EEXIST and keep their own mode.
    for (const auto& part : dir) {
        walk /= part;
        if (::mkdir(walk.c_str(), 0700) != 0 && errno != EEXIST)
            return cannot_create(walk, errno_code(errno));
    }
    std::error_code ec;
    // EEXIST also comes from a plain file in the directory's place, so the final component is
    // checked; ec is empty then, hence not_a_directory.
    if (!fs::is_directory(dir, ec))
        return cannot_create(dir, ec ? ec : std::make_error_code(std::errc::not_a_directory));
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

SystemResult<DirectoryFd> DirectoryFd::open(const fs::path& dir)
{
    UniqueFd fd = open_directory(AT_FDCWD, dir.c_str());
    if (fd.get() < 0)
        return std::unexpected(errno_code(errno));
    return DirectoryFd(std::move(fd));
}

SystemResult<DirectoryFd> DirectoryFd::open_parent_of(const fs::path& file)
{
    // A bare name like "k.p12" has an empty parent path, which would open nothing; "." names the
    // current directory instead.
    return open(file.parent_path().empty() ? fs::path(".") : file.parent_path());
}

SystemResult<void> DirectoryFd::sync() const
{
    if (::fsync(get()) != 0)
        return std::unexpected(errno_code(errno));
    return {};
}

PluginResult<std::vector<std::string>> DirectoryFd::entry_names() const
{
    // fdopendir takes over the descriptor it is given; this one stays ours.
    UniqueFd copy = open_directory(get(), ".");
    // Opening "." against the held descriptor yields a second descriptor for fdopendir to own; if
    // fdopendir fails, copy still closes it.
    if (copy.get() < 0)
        return io_failure(errno);
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(copy.get()));
    if (!dir)
        return io_failure(errno);
    (void)copy.release();
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared first to tell the
        // two apart.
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
    // AT_SYMLINK_NOFOLLOW reports a link's own metadata, so is_regular_file is false for a link to
    // a file.
    if (::fstatat(get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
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
    return read_whole_file(name, get(), true);
}

PluginResult<void> DirectoryFd::remove_file(const std::string& name, const fs::path& shown) const
{
    // With flags 0, unlinkat removes no directory; a link is removed itself.
    if (::unlinkat(get(), name.c_str(), 0) != 0)
        return std::unexpected(
            PluginError::io(fmt::format("cannot delete {}: {}", path_text(shown), errno_code(errno).message())));
    return {};
}

} // namespace vellum::plugin
