#include <vector>

#include "commands/certificate_info_json.h"
#include "commands/commands.h"
#include "crypto/keys.h"
#include "eid/card_session.h"
#include "eid/eid_signer.h"
#include "eid/read.h"
#include "ra/certra.h"
#include "ra/reply.h"
#include "ra/transport.h"

namespace vellum::plugin::commands {

namespace {

using core::ra::CertificateInfo;

// Every certificate of the card holder, asked with a request signed by the authentication key.
core::Result<std::vector<CertificateInfo>> certificates_of_holder(const core::eid::CardSession& card,
                                                                  core::Environment environment,
                                                                  const core::eid::SharedPinProvider& pin_provider,
                                                                  const ProgressReporter& progress)
{
    auto client = VELLUM_TRY(core::ra::build_http_client(environment));
    progress(ProgressStep::reading_card);
    const auto auth_certificate = VELLUM_TRY(
        core::eid::read_eid_file(card, core::eid::EidFile::of(core::eid::EidFileKind::AuthenticationCertificate)));
    const bool is_ec = VELLUM_TRY(core::crypto::certificate_is_ec(auth_certificate));
    auto signer =
        VELLUM_TRY(core::eid::make_eid_signer(card, core::eid::EidKey::authentication, is_ec, pin_provider));

    progress(ProgressStep::fetching_certificate_info);
    const auto reply = VELLUM_TRY(core::ra::get_certificate_info_for_citizen(client, signer));
    std::vector<CertificateInfo> certificates;
    for (const auto& element : core::ra::certificate_info_elements(reply.response))
        certificates.push_back(core::ra::parse_certificate_info(element));
    progress(ProgressStep::done);
    return certificates;
}

PluginResult<std::vector<CertificateInfo>> list_certificates_flow(CommandContext& ctx)
{
    const auto& args = ctx.args_as<ListCertificatesArgs>();
    const auto pin_provider = ctx.pin_provider();
    const auto progress = ctx.progress();

    auto card = core::eid::connect_eid_card();
    if (!card)
        return std::unexpected(PluginError(std::move(card).error()));
    auto certificates = certificates_of_holder(*card, args.environment, pin_provider, progress);
    if (!certificates)
        return std::unexpected(PluginError(std::move(certificates).error()));
    return std::move(*certificates);
}

} // namespace

shell::InvokeReply list_certificates(CommandContext& ctx)
{
    return resolve_value_reply(list_certificates_flow(ctx), [](const std::vector<CertificateInfo>& certificates) {
        auto out = nlohmann::ordered_json::array();
        for (const auto& info : certificates)
            out.push_back(certificate_info_json(info));
        return out;
    });
}

} // namespace vellum::plugin::commands
