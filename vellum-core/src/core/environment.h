#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vellum::core {

// The eHealth environment: it selects the service endpoints, the version file's host and the
// keystore file extension.
enum class Environment : std::uint8_t { production, acceptance };

// Every environment, in the order the page's decoding faults list their names.
inline constexpr std::array<Environment, 2> environments = {Environment::production, Environment::acceptance};

// "production", "acceptance": the page's names and the pending records'.
[[nodiscard]] constexpr std::string_view environment_name(Environment e) noexcept
{
    return e == Environment::production ? "production" : "acceptance";
}

[[nodiscard]] constexpr std::optional<Environment> environment_from_name(std::string_view name) noexcept
{
    for (const Environment e : environments)
        if (environment_name(e) == name)
            return e;
    return std::nullopt;
}

// ".p12" for production, ".acc-p12" for acceptance.
[[nodiscard]] constexpr std::string_view keystore_extension(Environment e) noexcept
{
    return e == Environment::production ? ".p12" : ".acc-p12";
}

} // namespace vellum::core
