/*
 * Revokes a certificate through the connected eID card: the decoded identifier, reason and
 * environment go with the PIN provider and progress to revoke_certificate, and the reply carries
 * no value.
 */
#include "commands/commands.h"
#include "eid/card_session.h"
#include "flow/revoke.h"

namespace vellum::plugin::commands {

namespace {

PluginResult<void> revoke_on_card(CommandContext& ctx)
{
    const auto& args = ctx.args_as<RevokeCertificateArgs>();
    auto card = core::eid::connect_eid_card(ctx.card_platform);
    // A card that cannot be connected ends the command before any PIN is asked for.
    if (!card)
        return std::unexpected(PluginError(std::move(card).error()));
    auto revoked = core::flow::revoke_certificate(*card, args.environment, args.public_key_identifier, args.reason,
                                                  ctx.pin_provider(), ctx.progress());
    if (!revoked)
        return std::unexpected(PluginError(std::move(revoked).error()));
    return {};
}

} // namespace

shell::InvokeReply revoke_certificate(CommandContext& ctx)
{
    return resolve_unit_reply(revoke_on_card(ctx));
}

} // namespace vellum::plugin::commands
