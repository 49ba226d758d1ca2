#include <chrono>

#include "commands/commands.h"
#include "commands/keystore_files.h"
#include "commands/submission.h"
#include "crypto/keystore_reader.h"
#include "crypto/keystore_signer.h"
#include "eid/card_session.h"
#include "flow/pending.h"
#include "flow/renew.h"
#include "flow/request.h"
#include "ra/certra.h"
#include "ra/transport.h"

namespace vellum::plugin::commands {

namespace {

PluginResult<RequestOutcome> renew_flow(CommandContext& ctx)
{
    auto& args = ctx.args_as<RenewCertificateArgs>();
    const auto pin_provider = ctx.pin_provider();
    const auto progress = ctx.progress();

    auto card = core::eid::connect_eid_card();
    if (!card)
        return std::unexpected(PluginError(std::move(card).error()));

    const core::SecretString old_password = std::move(args.old_p12_password);
    const core::SecretString password = std::move(args.p12_password);
    std::optional<Checkpoint> slot;
    auto submitted = [&]() -> core::Result<core::flow::Submission> {
        auto old = VELLUM_TRY(core::crypto::open_keystore(ctx.file, old_password.view()));
        auto client = VELLUM_TRY(core::ra::build_http_client(args.environment));
        // Asking with the old key proves possession without the card: no PIN here.
        core::crypto::KeystoreSigner signer(std::move(old.other_certificates), std::move(old.key),
                                            std::move(old.certificate));
        const auto info = VELLUM_TRY(core::ra::certificate_info_for_authentication_certificate(client, signer));
        VELLUM_TRY(core::flow::check_renewable(info, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                         std::chrono::system_clock::now())));
        return core::flow::run_request_flow(*card, args.contact, pin_provider, progress, args.environment,
                                            info.base_service_usages, checkpoint_callback(*ctx.app, password, slot));
    }();
    return reply_to_submission(std::move(submitted), slot, password, progress, args.environment, *ctx.app,
                               ctx.fetch_pause, "the renewal was not checkpointed");
}

} // namespace

shell::InvokeReply renew_certificate(CommandContext& ctx)
{
    return resolve_outcome_reply(renew_flow(ctx), [](const RequestOutcome& o) { return request_outcome_json(o); });
}

} // namespace vellum::plugin::commands
