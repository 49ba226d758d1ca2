#include "commands/commands.h"
#include "crypto/keys.h"
#include "eid/card_session.h"
#include "eid/eid_signer.h"
#include "eid/read.h"
#include "ra/certra.h"
#include "ra/contract.h"
#include "ra/transport.h"

namespace vellum::plugin::commands {

namespace {

using core::eid::EidFile;
using core::eid::EidFileKind;

// The revocation contract from the service (unsigned), then the revocation carrying it,
// signed with the card's non-repudiation key.
core::Result<void> revoke_with_card(const core::eid::CardSession& card, const RevokeCertificateArgs& args,
                                    const core::eid::SharedPinProvider& pin_provider,
                                    const ProgressReporter& progress)
{
    auto client = VELLUM_TRY(core::ra::build_http_client(args.environment));
    progress(ProgressStep::reading_card);
    const auto identity_file = VELLUM_TRY(core::eid::read_eid_file(card, EidFile::of(EidFileKind::Identity)));
    const auto identity = VELLUM_TRY(core::eid::parse_identity_file(identity_file));
    const auto auth_certificate =
        VELLUM_TRY(core::eid::read_eid_file(card, EidFile::of(EidFileKind::AuthenticationCertificate)));
    const bool is_ec = VELLUM_TRY(core::crypto::certificate_is_ec(auth_certificate));
    const core::ra::Person holder = core::ra::person_from_identity(identity);

    progress(ProgressStep::generating_contract);
    auto reply = VELLUM_TRY(
        core::ra::generate_revocation_contract(client, args.public_key_identifier, holder, args.reason));
    const auto contract =
        VELLUM_TRY(core::ra::extract_contract(reply.response, reply.document, core::ra::contract_prefix_revocation,
                                              core::ra::certra_protocol_namespace));

    auto signer = VELLUM_TRY(
        core::eid::make_eid_signer(card, core::eid::EidKey::non_repudiation, is_ec, pin_provider));
    VELLUM_TRY(core::ra::revoke(client, args.public_key_identifier, contract.contract, signer));
    progress(ProgressStep::done);
    return {};
}

PluginResult<void> revoke_flow(CommandContext& ctx)
{
    const auto& args = ctx.args_as<RevokeCertificateArgs>();
    const auto pin_provider = ctx.pin_provider();
    const auto progress = ctx.progress();

    auto card = core::eid::connect_eid_card();
    if (!card)
        return std::unexpected(PluginError(std::move(card).error()));
    auto revoked = revoke_with_card(*card, args, pin_provider, progress);
    if (!revoked)
        return std::unexpected(PluginError(std::move(revoked).error()));
    return {};
}

} // namespace

shell::InvokeReply revoke_certificate(CommandContext& ctx)
{
    return resolve_unit_reply(revoke_flow(ctx));
}

} // namespace vellum::plugin::commands
