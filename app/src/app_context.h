#pragma once

#include <string>
#include <vector>

#include "assets.h"
#include "context.h"
#include "permissions.h"

namespace vellum::app {

inline constexpr const char* product_name = "Orvalis Tavrin";
// The top-level project() version of the build.
inline constexpr const char* app_version = VELLUM_APP_VERSION;
inline constexpr const char* app_identifier = "be.orvalis.tavrin";

// The fifteen commands of the plug-in "vellum": the names of its command table, in its order.
[[nodiscard]] const std::vector<std::string>& vellum_commands();

// The manifest of "vellum": "allow-" and "deny-" for each command, the set "default" of the
// fifteen allow permissions.
[[nodiscard]] shell::PermissionManifest vellum_manifest();

// The one capability of the application: what the window "main" may call.
[[nodiscard]] shell::Capability main_capability();

// The application context: identity, window "main", manifests, the resolved permitted set,
// the default window icon and the page assets. Aborts on a configuration that does not
// resolve (a build mistake, never a run-time condition).
[[nodiscard]] shell::Context app_context(const shell::AssetTable& assets);

} // namespace vellum::app
