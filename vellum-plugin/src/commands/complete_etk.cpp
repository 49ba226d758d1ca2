#include "commands/commands.h"
#include "commands/outcome.h"
#include "crypto/keystore_reader.h"
#include "flow/request.h"
#include "keystore/final_keystore.h"
#include "keystore/names.h"

namespace vellum::plugin::commands {

namespace {

PluginResult<IssuedCertificate> complete_etk_flow(CommandContext& ctx)
{
    auto& args = ctx.args_as<CompleteEtkArgs>();
    const core::SecretString password = std::move(args.p12_password);
    // The same keystore completed in another window: wait for it to end and read what it left.
    const ClaimedFile claimed = VELLUM_TRY(claim_file(args.keystore_path));
    std::vector<std::uint8_t>().swap(ctx.file);
    const std::vector<std::uint8_t>& bytes = claimed.bytes;
    const std::filesystem::path keystore_path{args.keystore_path};
    const core::Environment environment = environment_of_keystore_name(keystore_name_text(args.keystore_path));

    auto contents = core::crypto::inspect_keystore_file(bytes, password.view());
    if (!contents)
        return std::unexpected(PluginError(std::move(contents).error()));
    auto* issued = std::get_if<core::crypto::IssuedContents>(&*contents);
    if (issued == nullptr)
        return std::unexpected(
            PluginError::other("this keystore holds a pending request: complete it with resume_certificate_request"));
    if (issued->has_etk)
        return std::unexpected(PluginError(core::CoreError::keystore_completed()));

    const auto progress = ctx.progress();
    // The certificates come from a keystore read from disk and still carry its bag
    // attributes; the writer gives the new keystore its own.
    const core::flow::EtkRegistration registration{
        std::move(issued->chain), issued->public_key_identifier, {}, issued->key, issued->certificate, environment};
    const auto keystore = VELLUM_TRY(core::flow::register_etk(registration, password, progress));
    VELLUM_TRY(write_final_keystore(keystore, keystore_path, *ctx.app));
    return issued_certificate(keystore, keystore_path);
}

} // namespace

shell::InvokeReply complete_etk(CommandContext& ctx)
{
    return resolve_value_reply(complete_etk_flow(ctx),
                               [](const IssuedCertificate& c) { return issued_certificate_json(c); });
}

} // namespace vellum::plugin::commands
