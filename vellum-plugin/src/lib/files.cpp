#include "lib/files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vellum::plugin {

namespace {

PluginError last_os_error()
{
    return PluginError::io(std::error_code(errno, std::system_category()));
}

} // namespace

PluginResult<std::vector<std::uint8_t>> read_whole_file(const std::string& path)
{
    // The system would read the name only up to a NUL, which is another file.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(PluginError::io("file name contained an unexpected NUL byte"));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_os_error());
    auto bytes = read_to_end(fd);
    ::close(fd);
    return bytes;
}

PluginResult<std::vector<std::uint8_t>> read_to_end(int fd)
{
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_os_error());
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

} // namespace vellum::plugin
