#include "commands/submission.h"

#include <string>

#include "flow/pending.h"

namespace vellum::plugin {

core::flow::FlowOutcome fetch_submitted(const core::flow::Submission& submission, Checkpoint& checkpoint,
                                        const core::SecretString& password, const ProgressReporter& progress,
                                        core::Environment environment, shell::AppHandle& app,
                                        const core::flow::Pause& pause)
{
    if (submission.unanswered)
        return core::flow::PendingOutcome{core::flow::PendingReason::not_delivered, submission.unanswered->message()};
    record_answer(checkpoint, submission.request, app);
    if (submission.request.automatically_validated != true)
        return core::flow::PendingOutcome{core::flow::PendingReason::manual_validation, std::nullopt};
    return core::flow::fetch_certificate_stage(core::flow::make_certificate_fetch(submission.request),
                                               core::flow::request_fetch_policy, password, progress, environment,
                                               pause);
}

PluginResult<RequestOutcome> reply_to_submission(core::Result<core::flow::Submission> submitted,
                                                 std::optional<Checkpoint>& slot, const core::SecretString& password,
                                                 const ProgressReporter& progress, core::Environment environment,
                                                 shell::AppHandle& app, const core::flow::Pause& pause,
                                                 std::string_view unrecorded)
{
    if (!submitted) {
        if (slot) {
            remove_checkpoint(*slot, app);
            slot.reset();
        }
        return std::unexpected(PluginError(std::move(submitted).error()));
    }
    if (!slot)
        return std::unexpected(PluginError::other(std::string(unrecorded)));
    auto outcome = fetch_submitted(*submitted, *slot, password, progress, environment, app, pause);
    return finish_outcome(std::move(outcome), slot->path, slot->record, app);
}

} // namespace vellum::plugin
