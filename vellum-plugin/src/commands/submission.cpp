/*
 * Carries a request from the card to its reply. request_and_reply prepares, checkpoints and
 * submits; fetch_submitted records eHealth's answer in the checkpoint; fetch_and_register fetches
 * the certificate and registers its ETK. The sidecar record is the state they share: it is written
 * to disk before each step whose effect on eHealth could outlive a crash. Every path after a
 * submission ends as a FlowOutcome that finish_outcome turns into the reply.
 */
#include "commands/submission.h"

#include <utility>

#include "eid/card_session.h"
#include "flow/pending.h"

namespace vellum::plugin {

core::flow::FlowOutcome fetch_and_register(const core::flow::CertificateFetch& fetch,
                                           const core::flow::FetchPolicy& policy,
                                           const std::filesystem::path& keystore_path,
                                           core::flow::SidecarRecord& record, const core::SecretString& password,
                                           const ProgressReporter& progress, core::Environment environment,
                                           const core::flow::Pause& pause)
{
    namespace flow = core::flow;
    auto delivered = flow::fetch_delivered_certificate(fetch, policy, progress, environment, pause);
    // An undelivered fetch is already a pending outcome and is passed on as it is.
    if (auto* pending = std::get_if<flow::PendingOutcome>(&delivered))
        return std::move(*pending);
    const auto& registration = std::get<flow::EtkRegistration>(delivered);
    // Wraps each error below, with its message as the pending detail.
    const auto failed = [](const core::CoreError& e) {
        return flow::PendingOutcome{flow::PendingReason::etk_failed, e.message()};
    };

    if (record.etk_registration) {
        // Its completion may have reached eHealth: an ETK registered with it is finished with,
        // not registered again (eHealth may refuse a second one, or the key would be lost).
        auto etk = flow::read_etk_checkpoint(*record.etk_registration, password);
        if (!etk)
            return failed(etk.error());
        // The result holds an optional: an error leaves as etk_failed, an engaged value is the
        // finished outcome, and an empty one falls through to a fresh registration below.
        auto issued = flow::keystore_with_checkpointed_etk(registration, *etk, password, progress);
        if (!issued)
            return failed(issued.error());
        if (*issued)
            return std::move(**issued);
    }

    auto etk = flow::start_etk_registration(registration, progress);
    if (!etk)
        return failed(etk.error());
    // The key is on disk before the completion leaves: eHealth may register it whatever
    // becomes of the answer.
    auto text = flow::etk_checkpoint_text(*etk, password);
    if (!text)
        return failed(text.error());
    // std::exchange keeps the previous text, so a failed sidecar write puts the in-memory record
    // back to match what is on disk.
    auto previous = std::exchange(record.etk_registration, std::move(*text));
    if (auto written = write_pending_record(keystore_path, record); !written) {
        record.etk_registration = std::move(previous);
        return failed(written.error());
    }
    // Runs only once the write has succeeded.
    auto issued = flow::complete_etk_registration(registration, *etk, password, progress);
    if (!issued)
        return failed(issued.error());
    return std::move(*issued);
}

core::flow::FlowOutcome fetch_submitted(const core::flow::Submission& submission, Checkpoint& checkpoint,
                                        const core::SecretString& password, const ProgressReporter& progress,
                                        core::Environment environment, shell::AppHandle& app,
                                        const core::flow::Pause& pause)
{
    // Checked before record_answer, so an unanswered submission leaves the sidecar as it was
    // checkpointed before submitting.
    if (submission.unanswered)
        return core::flow::PendingOutcome{core::flow::PendingReason::not_delivered, submission.unanswered->message()};
    record_answer(checkpoint, submission.request, app);
    // Anything but true leads to manual_validation with no detail text.
    if (submission.request.automatically_validated != true)
        return core::flow::PendingOutcome{core::flow::PendingReason::manual_validation, std::nullopt};
    // The fetch is built from the recorded answer and uses request_fetch_policy; a resume uses
    // resume_fetch_policy instead.
    return fetch_and_register(core::flow::make_certificate_fetch(submission.request), core::flow::request_fetch_policy,
                              checkpoint.path, checkpoint.record, password, progress, environment, pause);
}

PluginResult<RequestOutcome> request_and_reply(CommandContext& ctx, const core::ra::ContactData& contact,
                                               core::Environment environment, const core::SecretString& password,
                                               const BaseServiceUsages& base_service_usages)
{
    // Taken once: preparation and submission share the PIN provider, and the fetch also gets the
    // progress reporter.
    const auto pin_provider = ctx.pin_provider();
    const auto progress = ctx.progress();
    shell::AppHandle& app = *ctx.app;

    const auto card = VELLUM_TRY(core::eid::connect_eid_card(ctx.card_platform));
    // Runs with the connected card before prepare_request, so renewal can check the card holder
    // and the old keystore before any request exists.
    const auto usages = VELLUM_TRY(base_service_usages(card));
    auto prepared = VELLUM_TRY(core::flow::prepare_request(card, contact, pin_provider, progress, environment, usages));
    // The key is on disk before the request can leave: eHealth may accept it whatever becomes
    // of its answer.
    auto checkpoint = VELLUM_TRY(write_checkpoint(app, prepared.request(), password));
    auto submitted = core::flow::submit_request(std::move(prepared), card, pin_provider, progress);
    // Only a failed submission removes the checkpoint; every submission, answered or not, hands it
    // to finish_outcome.
    if (!submitted) {
        remove_checkpoint(checkpoint, app);
        return std::unexpected(PluginError(std::move(submitted).error()));
    }
    auto outcome = fetch_submitted(*submitted, checkpoint, password, progress, environment, app, ctx.fetch_pause);
    return finish_outcome(std::move(outcome), checkpoint.path, checkpoint.record, app);
}

} // namespace vellum::plugin
