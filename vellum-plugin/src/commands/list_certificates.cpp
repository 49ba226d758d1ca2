/*
 * Answers the list-certificates command. It connects to the eID card, then has the core flow list
 * the certificates for the requested environment, using the context to ask for the PIN and to
 * report progress. The reply is a JSON array holding one description per certificate, in the order
 * the flow returns them. A failure in either step becomes the command's error reply.
 */
#include <vector>

#include "commands/certificate_info_json.h"
#include "commands/commands.h"
#include "eid/card_session.h"
#include "flow/certificates.h"

namespace vellum::plugin::commands {

namespace {

using core::ra::CertificateInfo;

PluginResult<std::vector<CertificateInfo>> certificates_on_card(CommandContext& ctx)
{
    const auto& args = ctx.args_as<ListCertificatesArgs>();
    auto card = core::eid::connect_eid_card(ctx.card_platform);
    if (!card)
        return std::unexpected(PluginError(std::move(card).error()));
    // The PIN provider and progress reporter come from the command's context, so PIN prompts and
    // progress events reach the page that issued the command.
    auto certificates = core::flow::list_certificates(*card, args.environment, ctx.pin_provider(), ctx.progress());
    if (!certificates)
        return std::unexpected(PluginError(std::move(certificates).error()));
    return std::move(*certificates);
}

} // namespace

shell::InvokeReply list_certificates(CommandContext& ctx)
{
    return resolve_value_reply(certificates_on_card(ctx), [](const std::vector<CertificateInfo>& certificates) {
        auto out = nlohmann::ordered_json::array();
        for (const auto& info : certificates)
            out.push_back(certificate_info_json(info));
        return out;
    });
}

} // namespace vellum::plugin::commands
