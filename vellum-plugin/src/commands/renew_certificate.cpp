#include <chrono>

#include "commands/commands.h"
#include "commands/submission.h"
#include "crypto/keystore_reader.h"
#include "crypto/keystore_signer.h"
#include "flow/renew.h"
#include "ra/certra.h"
#include "ra/transport.h"

namespace vellum::plugin::commands {

namespace {

PluginResult<RequestOutcome> renew_flow(CommandContext& ctx)
{
    auto& args = ctx.args_as<RenewCertificateArgs>();
    const core::SecretString old_password = std::move(args.old_p12_password);
    const core::SecretString password = std::move(args.p12_password);
    // The old certificate's usages go on into the new one, once eHealth says it may be renewed.
    const auto usages = [&](const core::eid::CardSession& card) -> core::Result<std::vector<std::string>> {
        auto old = VELLUM_TRY(core::crypto::open_keystore(ctx.file, old_password.view()));
        // The new certificate is the card holder's: another person's keystore goes no further.
        VELLUM_TRY(core::flow::check_card_holder(card, old.certificate));
        auto client = VELLUM_TRY(core::ra::build_http_client(args.environment));
        // Asking with the old key proves possession without the card: no PIN here.
        core::crypto::KeystoreSigner signer(std::move(old.other_certificates), std::move(old.key),
                                            std::move(old.certificate));
        auto info = VELLUM_TRY(core::ra::certificate_info_for_authentication_certificate(client, signer));
        VELLUM_TRY(core::flow::check_renewable(info, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                         std::chrono::system_clock::now())));
        return std::move(info.base_service_usages);
    };
    return request_and_reply(ctx, args.contact, args.environment, password, usages);
}

} // namespace

shell::InvokeReply renew_certificate(CommandContext& ctx)
{
    return resolve_outcome_reply(renew_flow(ctx), [](const RequestOutcome& o) { return request_outcome_json(o); });
}

} // namespace vellum::plugin::commands
