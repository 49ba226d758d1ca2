#pragma once

// Paths the page names, read as text, and the files of the keystore directory reached through
// an open directory descriptor (names relative to it, links never followed).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/plugin_error.h"
#include "core/keystore_name.h"

namespace vellum::plugin {

inline constexpr std::string_view pending_suffix = core::sidecar_suffix;

// The components of a path: "/" first for an absolute path, then each name or ".."; empty
// components (repeated or trailing "/") and "." are dropped. Nothing is resolved.
[[nodiscard]] std::vector<std::string_view> path_components(std::string_view path);

// The path's last component when it is a name (none for "", "/" or a path ending in "..").
[[nodiscard]] std::optional<std::string_view> last_path_component(std::string_view path);

// A directory held open, so that the names below stay in it whatever its path does meanwhile.
class DirectoryFd {
public:
    // Opens the directory (O_DIRECTORY); `io` with the system's text.
    [[nodiscard]] static PluginResult<DirectoryFd> open(const std::filesystem::path& dir);

    DirectoryFd(DirectoryFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    DirectoryFd& operator=(DirectoryFd&&) = delete;
    DirectoryFd(const DirectoryFd&) = delete;
    DirectoryFd& operator=(const DirectoryFd&) = delete;
    ~DirectoryFd();

    [[nodiscard]] int get() const noexcept { return m_fd; }

    // The names of the entries in the order the system lists them ("." and ".." left out);
    // `io` with the system's text when the listing or reading an entry fails.
    [[nodiscard]] PluginResult<std::vector<std::string>> entry_names() const;
    // The entry's own metadata (a link is not followed); none when it cannot be read.
    [[nodiscard]] std::optional<struct stat> entry_status(const std::string& name) const;
    // Whether the entry is itself a regular file (not a link to one).
    [[nodiscard]] bool is_regular_file(const std::string& name) const;
    // The whole content of the regular file of that name (a link refused), by read_whole_file;
    // its error.
    [[nodiscard]] PluginResult<std::vector<std::uint8_t>> read_file(const std::string& name) const;
    // Removes the entry (never a directory; a link itself, never what it points to); `io` with
    // the system's text on failure.
    [[nodiscard]] PluginResult<void> remove_file(const std::string& name) const;

private:
    explicit DirectoryFd(int fd) : m_fd(fd) {}
    int m_fd;
};

} // namespace vellum::plugin
