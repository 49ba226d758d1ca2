#pragma once

// The checkpoint of a certificate request: its pending keystore and sidecar placed in the
// keystore directory before the request can leave, the sidecar kept up to date with what the
// request learns, and both removed when eHealth holds nothing of it.

#include <filesystem>
#include <memory>
#include <string_view>

#include "app_handle.h"
#include "base/files.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/secret.h"
#include "flow/certificate_request.h"
#include "flow/pending.h"

namespace vellum::plugin {

// The keystore directory, when a checkpoint for a request of that common name can be written
// there: the directory made and writable, and the name fit for it
// (check_keystore_common_name). `io` "cannot use the keystore directory...: {system text}" or
// the name's refusal.
[[nodiscard]] core::Result<std::filesystem::path> check_checkpoint_name(const shell::AppHandle& app,
                                                                        std::string_view common_name,
                                                                        core::Environment environment);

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

// The sidecar of a pending keystore written again (atomically) from its record when none is
// there: a request that lost its sidecar is listed again once it has one. Failures are logged.
void restore_sidecar(const std::filesystem::path& keystore, const core::flow::SidecarRecord& record,
                     shell::AppHandle& app);

// Removes the files of a checkpoint whose request eHealth does not hold: the keystore, then its
// sidecar. What cannot be removed is logged and left (a sidecar stays while its keystore does,
// so that the pair is listed for the user to discard).
void remove_checkpoint(const Checkpoint& checkpoint, shell::AppHandle& app);

} // namespace vellum::plugin
