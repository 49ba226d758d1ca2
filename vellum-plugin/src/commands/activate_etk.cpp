#include "commands/commands.h"
#include "crypto/keystore_reader.h"
#include "crypto/keystore_signer.h"
#include "ra/etkra.h"
#include "ra/transport.h"

namespace vellum::plugin::commands {

namespace {

// eHealth knows the certificate by the signature: the request itself is empty.
PluginResult<void> activate_etk_flow(CommandContext& ctx)
{
    auto& args = ctx.args_as<ActivateEtkArgs>();
    const core::SecretString password = std::move(args.p12_password);
    const std::vector<std::uint8_t> bytes = std::move(ctx.file);

    auto keystore = core::crypto::open_keystore(bytes, password.view());
    if (!keystore)
        return std::unexpected(PluginError(std::move(keystore).error()));
    auto client = core::ra::build_http_client(args.environment);
    if (!client)
        return std::unexpected(PluginError(std::move(client).error()));
    core::crypto::KeystoreSigner signer(std::move(keystore->other_certificates), std::move(keystore->key),
                                        std::move(keystore->certificate));
    if (auto reply = core::ra::activate_etk(*client, signer); !reply)
        return std::unexpected(PluginError(std::move(reply).error()));
    return {};
}

} // namespace

shell::InvokeReply activate_etk(CommandContext& ctx)
{
    return resolve_unit_reply(activate_etk_flow(ctx));
}

} // namespace vellum::plugin::commands
