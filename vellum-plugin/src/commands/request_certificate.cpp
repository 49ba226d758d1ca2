#include "commands/commands.h"
#include "commands/keystore_files.h"
#include "commands/submission.h"
#include "eid/card_session.h"
#include "flow/pending.h"
#include "flow/request.h"

namespace vellum::plugin::commands {

namespace {

PluginResult<RequestOutcome> request_certificate_flow(CommandContext& ctx)
{
    auto& args = ctx.args_as<RequestCertificateArgs>();
    const auto pin_provider = ctx.pin_provider();
    const auto progress = ctx.progress();

    auto card = core::eid::connect_eid_card();
    if (!card)
        return std::unexpected(PluginError(std::move(card).error()));

    const core::SecretString password = std::move(args.p12_password);
    std::optional<Checkpoint> slot;
    const auto checkpoint = checkpoint_callback(*ctx.app, password, slot);

    auto outcome = [&]() -> core::Result<core::flow::FlowOutcome> {
        auto submitted = VELLUM_TRY(core::flow::run_request_flow(
            *card, args.contact, pin_provider, progress, args.environment, {}, checkpoint_name_check(*ctx.app)));
        return checkpoint_and_fetch(submitted, checkpoint, password, progress, args.environment, ctx.fetch_pause);
    }();
    if (!outcome)
        return std::unexpected(PluginError(std::move(outcome).error()));
    if (!slot)
        return std::unexpected(PluginError::other("the request was not checkpointed"));
    return finish_outcome(std::move(*outcome), slot->path, slot->record, *ctx.app);
}

} // namespace

shell::InvokeReply request_certificate(CommandContext& ctx)
{
    return resolve_outcome_reply(request_certificate_flow(ctx),
                                 [](const RequestOutcome& o) { return request_outcome_json(o); });
}

} // namespace vellum::plugin::commands
