#include <variant>

#include "commands/certificate_info_json.h"
#include "commands/commands.h"
#include "crypto/keystore_reader.h"
#include "crypto/keystore_signer.h"
#include "ra/certra.h"
#include "ra/transport.h"

namespace vellum::plugin::commands {

namespace {

// What eHealth says of the keystore's certificate, asked with the keystore's own key. A
// pending keystore is refused before anything is sent.
core::Result<core::ra::CertificateInfo> certificate_status_of(const std::vector<std::uint8_t>& keystore,
                                                              const core::SecretString& password,
                                                              core::Environment environment)
{
    auto contents = VELLUM_TRY(core::crypto::inspect_keystore_file(keystore, password.view()));
    auto* issued = std::get_if<core::crypto::IssuedContents>(&contents);
    if (issued == nullptr)
        return std::unexpected(
            core::CoreError::crypto("this keystore holds a pending request, not an issued certificate"));
    auto client = VELLUM_TRY(core::ra::build_http_client(environment));
    core::crypto::KeystoreSigner signer(std::move(issued->chain), std::move(issued->key),
                                        std::move(issued->certificate));
    return core::ra::certificate_info_for_authentication_certificate(client, signer);
}

PluginResult<core::ra::CertificateInfo> certificate_status_flow(CommandContext& ctx)
{
    auto& args = ctx.args_as<CertificateStatusArgs>();
    const core::SecretString password = std::move(args.p12_password);
    auto info = certificate_status_of(ctx.file, password, args.environment);
    if (!info)
        return std::unexpected(PluginError(std::move(info).error()));
    return std::move(*info);
}

} // namespace

shell::InvokeReply certificate_status(CommandContext& ctx)
{
    return resolve_value_reply(certificate_status_flow(ctx), [](const core::ra::CertificateInfo& info) {
        return certificate_info_json(info);
    });
}

} // namespace vellum::plugin::commands
