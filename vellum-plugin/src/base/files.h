#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>

#include "base/plugin_error.h"
#include "core/file_limit.h"

namespace vellum::plugin {

// Owns a file descriptor; closes it unless released.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    [[nodiscard]] int get() const noexcept { return m_fd; }
    [[nodiscard]] int release() noexcept { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// A path as text, characters that are not valid Unicode replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

using core::max_read_size;

// The one reader of every file a command reads. Only a regular file is read: a FIFO, device
// or socket is refused without waiting for a peer (the open does not block), a directory
// fails with the system's "Is a directory", anything else with "not a regular file", and a
// file above max_read_size with "file is larger than 4194304 bytes"; each as io. The name is
// taken relative to `dir_fd` (AT_FDCWD: the working directory); `no_follow` refuses a link in
// the last component. The system's own errors give io with its text.
[[nodiscard]] PluginResult<std::vector<std::uint8_t>> read_whole_file(const std::string& path, int dir_fd = AT_FDCWD,
                                                                      bool no_follow = false);

// A claim on a keystore that a command is about to complete and replace. While it lives, a
// claim of any other command on the same file, in this process or in another instance of the
// program, waits: a request completed in two windows at once is completed once.
class FileClaim {
public:
    explicit FileClaim(UniqueFd fd) noexcept : m_fd(std::move(fd)) {}

private:
    UniqueFd m_fd; // its lock ends when it is closed
};

struct ClaimedFile {
    FileClaim claim;
    std::vector<std::uint8_t> bytes;
};

// A claim on a file this command has just made and opened (not yet named: nobody else waits).
[[nodiscard]] PluginResult<FileClaim> claim_opened_file(UniqueFd fd);

// Waits until no other command holds a claim on the file at `path`, takes one and reads the
// file as it is then, by the rules of read_whole_file.
[[nodiscard]] PluginResult<ClaimedFile> claim_file(const std::string& path);

// The same claim on the regular file of that name in the directory, without reading it (a link
// refused): for a command that removes the file. io with the system's text, or "not a regular
// file".
[[nodiscard]] PluginResult<FileClaim> claim_file_in(int dir_fd, const std::string& name);

} // namespace vellum::plugin
