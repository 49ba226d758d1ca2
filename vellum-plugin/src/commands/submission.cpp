#include "commands/submission.h"

#include "eid/card_session.h"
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
    return core::flow::fetch_certificate(core::flow::make_certificate_fetch(submission.request),
                                         core::flow::request_fetch_policy, password, progress, environment, pause);
}

PluginResult<RequestOutcome> request_and_reply(CommandContext& ctx, const core::ra::ContactData& contact,
                                               core::Environment environment, const core::SecretString& password,
                                               const BaseServiceUsages& base_service_usages)
{
    const auto pin_provider = ctx.pin_provider();
    const auto progress = ctx.progress();
    shell::AppHandle& app = *ctx.app;

    const auto card = VELLUM_TRY(core::eid::connect_eid_card(ctx.card_platform));
    const auto usages = VELLUM_TRY(base_service_usages());
    auto prepared = VELLUM_TRY(core::flow::prepare_request(card, contact, pin_provider, progress, environment, usages));
    // The key is on disk before the request can leave: eHealth may accept it whatever becomes
    // of its answer.
    auto checkpoint = VELLUM_TRY(write_checkpoint(app, prepared.request(), password));
    auto submitted = core::flow::submit_request(std::move(prepared), card, pin_provider, progress);
    if (!submitted) {
        remove_checkpoint(checkpoint, app);
        return std::unexpected(PluginError(std::move(submitted).error()));
    }
    auto outcome = fetch_submitted(*submitted, checkpoint, password, progress, environment, app, ctx.fetch_pause);
    return finish_outcome(std::move(outcome), checkpoint.path, checkpoint.record, app);
}

} // namespace vellum::plugin
