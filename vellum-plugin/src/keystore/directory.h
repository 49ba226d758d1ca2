#pragma once

// Where the keystore directory is, and a directory held open so that the names below it stay
// in it whatever its path does meanwhile (names relative to it, links never followed).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "app_handle.h"
#include "base/files.h"
#include "base/plugin_error.h"

namespace vellum::plugin {

// $HOME/ehealth/keystore, created with its missing parents (0700 for what is created here).
// `io` "cannot create {the directory that failed}: {system text}".
[[nodiscard]] PluginResult<std::filesystem::path> keystore_dir(const shell::AppHandle& app);

// Where a file dialog for keystores opens: the keystore directory ($HOME/ehealth/keystore) when
// it is there, else the home directory; empty without a home directory.
[[nodiscard]] std::filesystem::path keystore_dialog_folder(const shell::AppHandle& app);

// The one owner of a directory's descriptor.
class DirectoryFd {
public:
    // Opens the directory (O_DIRECTORY); the system's error.
    [[nodiscard]] static SystemResult<DirectoryFd> open(const std::filesystem::path& dir);
    // The directory a file's path names it in ("." for a bare name).
    [[nodiscard]] static SystemResult<DirectoryFd> open_parent_of(const std::filesystem::path& file);

    [[nodiscard]] int get() const noexcept { return m_fd.get(); }

    // The directory's entries flushed to disk, so that the names in it survive a crash.
    [[nodiscard]] SystemResult<void> sync() const;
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
    // Removes the entry (never a directory; a link itself, never what it points to); `io`
    // "cannot delete {shown}: {system text}" on failure, `shown` being the entry's path.
    [[nodiscard]] PluginResult<void> remove_file(const std::string& name, const std::filesystem::path& shown) const;

private:
    explicit DirectoryFd(UniqueFd fd) noexcept : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

} // namespace vellum::plugin
