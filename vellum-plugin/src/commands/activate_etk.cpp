/*
 * Activates an eTK keystore from the command's file bytes and p12 password for the chosen
 * environment, answering null or the error record.
 */
#include "commands/commands.h"
#include "flow/activate.h"

namespace vellum::plugin::commands {

namespace {

PluginResult<void> activate_keystore_etk(CommandContext& ctx)
{
    auto& args = ctx.args_as<ActivateEtkArgs>();
    // The password and bytes are moved out of the context into locals that end with this call.
    const core::SecretString password = std::move(args.p12_password);
    const std::vector<std::uint8_t> bytes = std::move(ctx.file);
    auto activated = core::flow::activate_etk(bytes, password.view(), args.environment);
    if (!activated)
        return std::unexpected(PluginError(std::move(activated).error()));
    return {};
}

} // namespace

shell::InvokeReply activate_etk(CommandContext& ctx)
{
    return resolve_unit_reply(activate_keystore_etk(ctx));
}

} // namespace vellum::plugin::commands
