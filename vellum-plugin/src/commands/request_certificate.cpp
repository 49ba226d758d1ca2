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
    auto submitted = core::flow::run_request_flow(*card, args.contact, pin_provider, progress, args.environment, {},
                                                  checkpoint_callback(*ctx.app, password, slot));
    return reply_to_submission(std::move(submitted), slot, password, progress, args.environment, *ctx.app,
                               ctx.fetch_pause, "the request was not checkpointed");
}

} // namespace

shell::InvokeReply request_certificate(CommandContext& ctx)
{
    return resolve_outcome_reply(request_certificate_flow(ctx),
                                 [](const RequestOutcome& o) { return request_outcome_json(o); });
}

} // namespace vellum::plugin::commands
