#pragma once

// What the request and renewal commands do with a request eHealth has accepted.

#include "commands/keystore_files.h"
#include "commands/progress.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/secret.h"
#include "flow/request.h"
#include "flow/submitted_request.h"

namespace vellum::plugin {

// Checkpoints the request; then, when eHealth validated it at once, fetches the certificate
// (3 s apart, 20 attempts) and registers the ETK; otherwise it stays pending
// (manual_validation). Only the checkpoint's error is returned as an error.
[[nodiscard]] core::Result<core::flow::FlowOutcome> checkpoint_and_fetch(
    const core::flow::SubmittedRequest& submitted, const CheckpointCallback& checkpoint,
    const core::SecretString& password, const ProgressReporter& progress, core::Environment environment,
    const core::flow::Pause& pause = core::flow::sleep_pause);

} // namespace vellum::plugin
