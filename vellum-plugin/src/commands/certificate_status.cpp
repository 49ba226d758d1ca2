/*
 * Answers certificate_status. The keystore file the dispatcher read and its password go to
 * query_certificate_status, and the service's answer comes back as certificate_info_json, or its
 * error as a PluginError.
 */
#include "commands/certificate_info_json.h"
#include "commands/commands.h"
#include "flow/status.h"

namespace vellum::plugin::commands {

namespace {

PluginResult<core::ra::CertificateInfo> status_of_keystore(CommandContext& ctx)
{
    auto& args = ctx.args_as<CertificateStatusArgs>();
    // Taken out of the arguments into a local that ends with this call.
    const core::SecretString password = std::move(args.p12_password);
    auto info = core::flow::query_certificate_status(ctx.file, password.view(), args.environment);
    if (!info)
        return std::unexpected(PluginError(std::move(info).error()));
    return std::move(*info);
}

} // namespace

shell::InvokeReply certificate_status(CommandContext& ctx)
{
    return resolve_value_reply(status_of_keystore(ctx),
                               [](const core::ra::CertificateInfo& info) { return certificate_info_json(info); });
}

} // namespace vellum::plugin::commands
