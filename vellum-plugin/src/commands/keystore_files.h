#pragma once

// The keystore directory, checkpoint keystores with their sidecars, and final keystores.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_handle.h"
#include "base/files.h"
#include "base/plugin_error.h"
#include "commands/outcome.h"
#include "core/error.h"
#include "core/keystore_name.h"
#include "core/secret.h"
#include "flow/certificate_request.h"
#include "flow/pending.h"
#include "flow/request.h"

namespace vellum::plugin {

// $HOME/ehealth/keystore, created with its missing parents (0700 for what is created here).
[[nodiscard]] PluginResult<std::filesystem::path> keystore_dir(const shell::AppHandle& app);

// Where a file dialog for keystores opens: the keystore directory ($HOME/ehealth/keystore) when
// it is there, else the home directory; empty without a home directory.
[[nodiscard]] std::filesystem::path keystore_dialog_folder(const shell::AppHandle& app);

using core::keystore_file_name;
using core::sidecar_path;

// The keystore directory, when a checkpoint for a request of that common name can be written
// there: the directory made and writable, and the name fit for it
// (core::check_keystore_common_name). `io` "cannot use the keystore directory...: {system
// text}" or the name's refusal.
[[nodiscard]] core::Result<std::filesystem::path> check_checkpoint_name(const shell::AppHandle& app,
                                                                        std::string_view common_name,
                                                                        core::Environment environment);

// Writes the bytes to a temporary file beside the target ("{target}.{16 random hex digits}.tmp",
// created exclusively, never through a link), flushes it to disk, renames it over the target
// and syncs the directory, so a crash leaves the old file or the new one whole. The file is
// the user's, mode 0600. A failed rename leaves the temporary file. Gives the operating
// system's error on failure.
[[nodiscard]] SystemResult<void> write_file_atomically(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes);

// The directory of the file synced, so that the names in it are on disk.
[[nodiscard]] SystemResult<void> sync_keystore_directory(const std::filesystem::path& keystore);

// How many seconds a checkpoint's time stamp may move on past keystores of other requests of
// the same name before it gives up rather than overwrite one.
inline constexpr int max_checkpoint_shift = 3600;

struct Checkpoint {
    std::filesystem::path path;
    core::flow::SidecarRecord record;
    // Held from before the pending keystore has its name until the command ends: a resume of
    // the same request in another window waits for this command's own fetch.
    std::shared_ptr<const FileClaim> claim;
};

// Places the checkpoint of a request about to be submitted (its files as
// core::flow::checkpoint_files makes them) in the keystore directory, durably, after the
// checks of check_checkpoint_name. A sidecar that cannot be written takes its keystore with
// it: nothing has been sent that needs that key.
[[nodiscard]] core::Result<Checkpoint> write_checkpoint(const shell::AppHandle& app,
                                                        const core::flow::CertificateRequest& request,
                                                        const core::SecretString& password);

// The checkpoint's sidecar rewritten (atomically) with eHealth's answer to the request, and the
// checkpoint's record with it. A sidecar that cannot be rewritten keeps what the checkpoint
// wrote, which is enough to resume the request; that is logged.
void record_answer(Checkpoint& checkpoint, const core::flow::CertificateRequest& answered, shell::AppHandle& app);

// The sidecar of the keystore rewritten with the record, its name synced to disk:
// write_sidecar_json's error, or `io` "cannot write {sidecar}: {system text}".
[[nodiscard]] core::Result<void> write_pending_record(const std::filesystem::path& keystore,
                                                      const core::flow::SidecarRecord& record);

// The sidecar of a keystore that is final now deleted once the keystore's name is on disk:
// `synced` is how the directory's sync after the rename went, none to sync it here. Where it
// failed the sidecar stays, so that the request is still listed, and that is logged.
void remove_sidecar_once_durable(const std::filesystem::path& keystore, shell::AppHandle& app,
                                 std::optional<std::error_code> synced = std::nullopt);

// Removes the files of a checkpoint whose request eHealth does not hold: the keystore, then its
// sidecar. What cannot be removed is logged and left (a sidecar stays while its keystore does,
// so that the pair is listed for the user to discard).
void remove_checkpoint(const Checkpoint& checkpoint, shell::AppHandle& app);

// The final keystore over the target (through a temporary file beside it), and its reply record.
// With `claim`, the new file is claimed (base/files.h) before it takes the target's name.
[[nodiscard]] PluginResult<IssuedCertificate> write_keystore_atomically(const core::flow::IssuedKeystore& issued,
                                                                        const std::filesystem::path& target,
                                                                        std::optional<FileClaim>* claim = nullptr);

// write_keystore_atomically, then the target's sidecar deleted once the new name is on disk
// (remove_sidecar_once_durable): the request is no longer pending. A sidecar that cannot be
// deleted (a directory in its place too) is logged and left.
[[nodiscard]] PluginResult<IssuedCertificate> write_final_keystore(const core::flow::IssuedKeystore& issued,
                                                                   const std::filesystem::path& target,
                                                                   shell::AppHandle& app,
                                                                   std::optional<FileClaim>* claim = nullptr);

// The reply of a fetch outcome: the final keystore written and the sidecar removed, or the
// pending request described.
[[nodiscard]] PluginResult<RequestOutcome> finish_outcome(core::flow::FlowOutcome outcome,
                                                          const std::filesystem::path& keystore_path,
                                                          const core::flow::SidecarRecord& record,
                                                          shell::AppHandle& app);

} // namespace vellum::plugin
