#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assets.h"
#include "permissions.h"

namespace vellum::shell {

// Who the application is.
struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
};

// The one window the shell creates at start.
struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
};

// Everything the shell is built from; read-only once the application is built.
struct Context {
    Identity identity;
    WindowConfig window;
    AssetTable assets;
    std::vector<PermissionManifest> manifests;
    PermittedSet permitted;
    // RGBA pixels of the default window icon, `icon_size` square; empty for none.
    std::vector<std::uint8_t> window_icon_rgba;
    int icon_size = 0;
    // The application configures none; the GTK back end does not apply one either, it only
    // logs a warning when one is set.
    std::optional<std::string> content_security_policy;
};

} // namespace vellum::shell
