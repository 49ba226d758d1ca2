#pragma once

// The final keystore of a request put over its pending one, and the sidecar that then goes.

#include <filesystem>
#include <optional>
#include <system_error>

#include "app_handle.h"
#include "base/files.h"
#include "base/plugin_error.h"
#include "flow/request.h"

namespace vellum::plugin {

// The final keystore's bytes over the target (through a temporary file beside it, by
// write_then_rename). With `claim`, the new file is claimed (base/files.h) before it takes the
// target's name. `io` "cannot write {target}: {system text}".
[[nodiscard]] PluginResult<void> write_keystore_atomically(const core::flow::IssuedKeystore& issued,
                                                           const std::filesystem::path& target,
                                                           std::optional<FileClaim>* claim = nullptr);

// write_keystore_atomically, then the target's sidecar deleted once the new name is on disk
// (remove_sidecar_once_durable): the request is no longer pending. A sidecar that cannot be
// deleted (a directory in its place too) is logged and left.
[[nodiscard]] PluginResult<void> write_final_keystore(const core::flow::IssuedKeystore& issued,
                                                      const std::filesystem::path& target, shell::AppHandle& app,
                                                      std::optional<FileClaim>* claim = nullptr);

// The sidecar of a keystore that is final now deleted once the keystore's name is on disk:
// `synced` is how the directory's sync after the rename went, none to sync it here. Where it
// failed the sidecar stays, so that the request is still listed, and that is logged.
void remove_sidecar_once_durable(const std::filesystem::path& keystore, shell::AppHandle& app,
                                 std::optional<std::error_code> synced = std::nullopt);

// The sidecar left beside a keystore found completed, which only misleads, deleted once the
// keystore's name is on disk (its final write may not have synced it). Failures are logged.
void remove_stale_sidecar(const std::filesystem::path& keystore, shell::AppHandle& app);

// The keystore's sidecar deleted: a directory in its place stays; a failure is logged.
void remove_sidecar(const std::filesystem::path& keystore, shell::AppHandle& app);

} // namespace vellum::plugin
