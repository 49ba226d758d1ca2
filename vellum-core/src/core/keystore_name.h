#pragma once

// The names of the files of a request in the keystore directory: the keystore
// "{common name} {local %Y%m%d-%H%M%S}{.p12|.acc-p12}" and its sidecar, that name followed by
// ".pending.json". Written and read back here alone, with one local-time conversion.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/environment.h"
#include "core/error.h"

namespace vellum::core {

inline constexpr std::string_view sidecar_suffix = ".pending.json";

// Room kept beyond the sidecar's name for the temporary file an atomic write of it goes
// through: "." and 16 hex digits and ".tmp".
inline constexpr std::size_t temporary_name_reserve = 21;

// The keystore file name of a request made at that instant (its local date and time).
[[nodiscard]] std::string keystore_file_name(std::string_view common_name, std::chrono::sys_seconds created_at,
                                             Environment environment);

// The sidecar's file name or path: the keystore's with ".pending.json" appended.
[[nodiscard]] std::filesystem::path sidecar_path(const std::filesystem::path& keystore);

// The environment whose extension the file name ends with (case-sensitive); none for others.
[[nodiscard]] std::optional<Environment> keystore_name_environment(std::string_view file_name) noexcept;

struct KeystoreFileName {
    std::string common_name;
    std::chrono::sys_seconds created_at;

    friend bool operator==(const KeystoreFileName&, const KeystoreFileName&) = default;
};

// A keystore file name back into its parts; nothing for any other name, and for a local time
// that occurs twice or never in the computer's zone.
[[nodiscard]] std::optional<KeystoreFileName> parse_keystore_file_name(std::string_view file_name);

// Whether a request's common name can become keystore and sidecar names in the directory: it
// must not be empty, ".", "..", hold "/" or NUL or be ill-formed UTF-8, and the longest name
// written for it (the sidecar's, plus the temporary reserve) must fit the directory's limit
// on name length.
// `io` "the contract's common name {quoted} cannot name a keystore file: {reason}".
[[nodiscard]] Result<void> check_keystore_common_name(const std::filesystem::path& dir, std::string_view common_name,
                                                      Environment environment);

} // namespace vellum::core
