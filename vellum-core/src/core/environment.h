#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vellum::core {

// The eHealth environment: it selects the service endpoints, the version file's host and the
// keystore file extension.
enum class Environment : std::uint8_t { production, acceptance };

[[nodiscard]] constexpr std::string_view environment_name(Environment e) noexcept
{
    return e == Environment::production ? "production" : "acceptance";
}

[[nodiscard]] constexpr std::optional<Environment> environment_from_name(std::string_view name) noexcept
{
    if (name == "production")
        return Environment::production;
    if (name == "acceptance")
        return Environment::acceptance;
    return std::nullopt;
}

// ".p12" for production, ".acc-p12" for acceptance.
[[nodiscard]] constexpr std::string_view keystore_extension(Environment e) noexcept
{
    return e == Environment::production ? ".p12" : ".acc-p12";
}

} // namespace vellum::core
