#pragma once

#include <vector>

#include "permissions.h"

namespace vellum::shell {

// The manifests of the shell's built-in modules, "app", "event", "image", "menu", "path",
// "resources", "tray", "webview" and "window", led by "core", whose "default" set gathers the
// default sets of the others. Commands are keyed "plugin:<name>|<command>".
[[nodiscard]] std::vector<PermissionManifest> builtin_manifests();

// The manifests that the shell's log, dialog and opener plug-ins supply.
[[nodiscard]] PermissionManifest log_manifest();
[[nodiscard]] PermissionManifest dialog_manifest();
[[nodiscard]] PermissionManifest opener_manifest();

} // namespace vellum::shell
