/*
 * Requests a brand-new certificate: request_and_reply does all the work, and its outcome becomes
 * the JSON reply.
 */
#include "commands/commands.h"
#include "commands/submission.h"

namespace vellum::plugin::commands {

namespace {

PluginResult<RequestOutcome> request_certificate_flow(CommandContext& ctx)
{
    auto& args = ctx.args_as<RequestCertificateArgs>();
    const core::SecretString password = std::move(args.p12_password);
    // The default-constructed Result holds no error and an empty list, so no base service usages
    // are asked for, unlike renewal, which reads them from the old certificate.
    return request_and_reply(ctx, args.contact, args.environment, password,
                             [](const core::eid::CardSession&) { return core::Result<std::vector<std::string>>(); });
}

} // namespace

shell::InvokeReply request_certificate(CommandContext& ctx)
{
    return resolve_outcome_reply(request_certificate_flow(ctx),
                                 [](const RequestOutcome& o) { return request_outcome_json(o); });
}

} // namespace vellum::plugin::commands
