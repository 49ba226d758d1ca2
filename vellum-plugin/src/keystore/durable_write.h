#pragma once

// Files of the keystore directory written so that a crash leaves the old file or the new one
// whole, and removed without following a link.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "base/files.h"
#include "base/plugin_error.h"

namespace vellum::plugin {

class DirectoryFd;

// What a write does to a file already at the target: replaced, or kept (the write then fails
// with EEXIST and leaves nothing of its own).
enum class Existing : std::uint8_t { replace, keep };

// Whether the write fails when its directory cannot be synced: a checkpoint's names must be on
// disk before its request may leave; a failed sync of another write only risks the new name
// falling back to the old file in a crash.
enum class NameSync : std::uint8_t { best_effort, required };

// Writes the bytes to a temporary file beside the target ("{target}.{16 random hex digits}.tmp",
// created exclusively, never through a link, and locked while it has that name), flushes it to
// disk, renames it over the target and syncs the directory. The file is the user's, mode 0600.
// A write that ends without the rename removes its temporary file; one left by a crash is
// removed first (remove_left_temporaries_of). With `claim`, the new file is claimed (base/files.h) before it takes the
// target's name, so that no other command can claim it first. A name taken exclusively
// (`keep`) and not synced when that is required is given up again; a best-effort sync that
// failed is left in `unsynced`. Gives the operating system's error on failure.
[[nodiscard]] SystemResult<void> write_then_rename(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes, Existing existing,
                                                   NameSync name_sync, std::optional<FileClaim>* claim = nullptr,
                                                   std::error_code* unsynced = nullptr);

// Removes the temporary files of write_then_rename that writes of the targets (names of entries
// in the directory) left when they could not end, a crash's: the regular files named
// "{target}.{16 hex digits}.tmp" that no write holds locked. Nothing else is touched: no other
// name, no link, none a running write holds, none where the file system has no locks.
void remove_left_temporaries(const DirectoryFd& dir, std::span<const std::string> entries,
                             std::span<const std::string> targets);
// The same for the one target, in its directory.
void remove_left_temporaries_of(const std::filesystem::path& target);
// The same for the files a keystore has in its directory (keystore_file_family).
void remove_left_keystore_temporaries(const std::filesystem::path& keystore);

// write_then_rename over whatever the target holds, its directory synced as best it can.
[[nodiscard]] SystemResult<void> write_file_atomically(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes);

// The directory of the file synced, so that the names in it are on disk.
[[nodiscard]] SystemResult<void> sync_keystore_directory(const std::filesystem::path& keystore);

// Removes what stands at the path (a link itself, never its target; never a directory).
// Nothing there is no failure; a failure gives the system's error.
[[nodiscard]] SystemResult<void> remove_if_present(const std::filesystem::path& path);

} // namespace vellum::plugin
