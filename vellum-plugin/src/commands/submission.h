#pragma once

// What the request and renewal commands do with a request the request flow has submitted.

#include <optional>
#include <string_view>

#include "app_handle.h"
#include "base/plugin_error.h"
#include "commands/keystore_files.h"
#include "commands/outcome.h"
#include "commands/progress_events.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/secret.h"
#include "flow/request.h"

namespace vellum::plugin {

// Goes on from a submitted request whose checkpoint is `checkpoint`: without a usable answer it
// stays pending (not_delivered, the error's text as detail); with one, the answer goes into the
// checkpoint's sidecar and, when eHealth validated the request at once, the certificate is
// fetched (3 s apart, 20 attempts) and the ETK registered; otherwise it stays pending
// (manual_validation).
[[nodiscard]] core::flow::FlowOutcome fetch_submitted(const core::flow::Submission& submission, Checkpoint& checkpoint,
                                                      const core::SecretString& password,
                                                      const ProgressReporter& progress, core::Environment environment,
                                                      shell::AppHandle& app,
                                                      const core::flow::Pause& pause = core::flow::sleep_pause);

// The reply of the request and renewal commands from the end of their request flow, which
// checkpointed into `slot`: an error removes the checkpoint (eHealth holds nothing of the
// request) and is replied; a submission goes on through fetch_submitted and finish_outcome.
// `unrecorded` is the error text of a submission without a checkpoint.
[[nodiscard]] PluginResult<RequestOutcome> reply_to_submission(
    core::Result<core::flow::Submission> submitted, std::optional<Checkpoint>& slot, const core::SecretString& password,
    const ProgressReporter& progress, core::Environment environment, shell::AppHandle& app,
    const core::flow::Pause& pause, std::string_view unrecorded);

} // namespace vellum::plugin
