#pragma once

// A keystore file name read back: "{common name} {local %Y%m%d-%H%M%S}{.p12|.acc-p12}", as the
// plug-in names the keystores of its directory, with one local-time conversion.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/environment.h"

namespace vellum::core {

// The time stamp's shape, "%Y%m%d-%H%M%S": four digits of year, two of each of the others.
inline constexpr std::string_view keystore_stamp_pattern = "dddddddd-dddddd";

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

} // namespace vellum::core
