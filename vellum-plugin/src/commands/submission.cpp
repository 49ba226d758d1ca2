#include "commands/submission.h"

#include "flow/pending.h"

namespace vellum::plugin {

core::Result<core::flow::FlowOutcome> checkpoint_and_fetch(const core::flow::SubmittedRequest& submitted,
                                                           const CheckpointCallback& checkpoint,
                                                           const core::SecretString& password,
                                                           const ProgressReporter& progress,
                                                           core::Environment environment,
                                                           const core::flow::Pause& pause)
{
    VELLUM_TRY(checkpoint(submitted));
    if (!submitted.automatically_validated)
        return core::flow::PendingOutcome{core::flow::PendingReason::manual_validation, std::nullopt};
    return core::flow::fetch_certificate_stage(core::flow::make_certificate_fetch(submitted),
                                               core::flow::request_fetch_policy, password, progress, environment, pause);
}

} // namespace vellum::plugin
