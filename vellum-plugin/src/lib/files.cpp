#include "lib/files.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vellum::plugin {

namespace {

PluginError os_error(int e)
{
    return PluginError::io(std::error_code(e, std::system_category()));
}

PluginError too_large()
{
    return PluginError::io(fmt::format("file is larger than {} bytes", max_read_size));
}

} // namespace

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

PluginResult<std::vector<std::uint8_t>> read_whole_file(const std::string& path, int dir_fd, bool no_follow)
{
    // The system would read the name only up to a NUL, which is another file.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(PluginError::io("file name contained an unexpected NUL byte"));
    // O_NONBLOCK: opening a FIFO must not wait for a writer; on a regular file it changes nothing.
    const UniqueFd fd(::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0)));
    if (fd.get() < 0)
        return std::unexpected(os_error(errno));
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

} // namespace vellum::plugin
