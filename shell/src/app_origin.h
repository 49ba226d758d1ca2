#pragma once

#include <string_view>

namespace vellum::shell {

// The page's origin: the scheme "app" registered by the back end, host "localhost".
inline constexpr std::string_view app_origin = "app://localhost";

// True for the origin itself and every URI below it, never for a look-alike host
// ("app://localhost.example/", "app://localhostx").
[[nodiscard]] bool on_app_origin(std::string_view uri) noexcept;

// True for URIs on the application's origin, and for the empty documents frames start with.
[[nodiscard]] bool is_app_uri(std::string_view uri) noexcept;

} // namespace vellum::shell
