#pragma once

// The names of the keystore directory's files and what a path the page gives says of itself.
// A keystore is "{common name} {local %Y%m%d-%H%M%S}{.p12|.acc-p12}" and its sidecar that name
// followed by ".pending.json"; the core reads such names back (core/keystore_name.h).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.h"
#include "core/error.h"

namespace vellum::plugin {

inline constexpr std::string_view sidecar_suffix = ".pending.json";
// complete_etk's ETK key under way (keystore/etk_checkpoint.h): no name the listing, the resume
// or the discard reads.
inline constexpr std::string_view etk_checkpoint_suffix = ".etk-pending";

// The names of the files a keystore of that name has beside it in its directory, each written
// through a temporary file: the keystore, its sidecar and its ETK checkpoint.
[[nodiscard]] std::vector<std::string> keystore_file_family(std::string_view keystore_name);

// Room kept beyond the sidecar's name for the temporary file an atomic write of it goes
// through: "." and 16 hex digits and ".tmp".
inline constexpr std::size_t temporary_name_reserve = 21;

// The keystore file name of a request made at that instant (its local date and time).
[[nodiscard]] std::string keystore_file_name(std::string_view common_name, std::chrono::sys_seconds created_at,
                                             core::Environment environment);

// The sidecar's file name or path: the keystore's with ".pending.json" appended.
[[nodiscard]] std::filesystem::path sidecar_path(const std::filesystem::path& keystore);

// The path of complete_etk's ETK checkpoint: the keystore's with ".etk-pending" appended.
[[nodiscard]] std::filesystem::path etk_checkpoint_path(const std::filesystem::path& keystore);

// Whether the name is a sidecar's the listing reads: it ends with ".pending.json" and is UTF-8.
[[nodiscard]] bool is_sidecar_name(std::string_view name);

// Whether a request's common name can become keystore and sidecar names in the directory: it
// must not be empty, ".", "..", hold "/" or NUL or be ill-formed UTF-8, and the longest name
// written for it (the sidecar's, plus the temporary reserve) must fit the directory's limit
// on name length.
// `io` "the contract's common name {quoted} cannot name a keystore file: {reason}".
[[nodiscard]] core::Result<void> check_keystore_common_name(const std::filesystem::path& dir,
                                                            std::string_view common_name,
                                                            core::Environment environment);

// The path's last component as text; empty when there is none or it is no valid UTF-8.
[[nodiscard]] std::string keystore_name_text(std::string_view path);

// Acceptance when the name ends with ".acc-p12" (case-sensitive), production otherwise.
[[nodiscard]] core::Environment environment_of_keystore_name(std::string_view name) noexcept;

// The name without its final ".acc-p12" or, failing that, ".p12"; the whole name without either.
[[nodiscard]] std::string_view without_keystore_extension(std::string_view name);

// The components of a path: "/" first for an absolute path, then each name or ".."; empty
// components (repeated or trailing "/") and "." are dropped. Nothing is resolved.
[[nodiscard]] std::vector<std::string_view> path_components(std::string_view path);

// The path's last component when it is a name (none for "", "/" or a path ending in "..").
[[nodiscard]] std::optional<std::string_view> last_path_component(std::string_view path);

} // namespace vellum::plugin
