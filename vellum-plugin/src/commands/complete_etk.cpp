#include <optional>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/outcome.h"
#include "crypto/etk.h"
#include "crypto/keystore_reader.h"
#include "flow/request.h"
#include "keystore/durable_write.h"
#include "keystore/etk_checkpoint.h"
#include "keystore/final_keystore.h"
#include "keystore/names.h"

namespace vellum::plugin::commands {

namespace {

namespace flow = core::flow;

// The ETK registration an earlier completion of this keystore left under way, none when it
// left none. What cannot be read, or holds another certificate's key, is refused rather than
// written over: it may be the only copy of a key eHealth holds.
PluginResult<std::optional<flow::CheckpointedEtk>> earlier_registration(const flow::EtkRegistration& registration,
                                                                        const std::filesystem::path& keystore_path,
                                                                        const core::SecretString& password)
{
    const auto bytes = VELLUM_TRY(read_etk_checkpoint_file(keystore_path));
    if (!bytes)
        return std::nullopt;
    const std::string path = path_text(etk_checkpoint_path(keystore_path));
    auto etk = flow::read_etk_checkpoint_keystore(*bytes, password);
    if (!etk)
        return std::unexpected(PluginError::other(
            fmt::format("the ETK key of an earlier completion, {}, does not open with this keystore's password: {}",
                        path, etk.error().message())));
    if (!core::crypto::reissued_from(etk->etk.certificate, registration.certificate))
        return std::unexpected(PluginError::other(
            fmt::format("{} holds the ETK key of another certificate: move it away to complete this keystore", path)));
    return std::move(*etk);
}

// The final keystore with the ETK an earlier completion registered, or with a new one. The new
// key is on disk before its completion leaves: eHealth may register it whatever becomes of the
// answer, and a second registration may be refused. eHealth's ETK status tells whether an
// earlier completion was taken only when no ETK was registered before it; otherwise a new
// registration is the only way to know the key.
PluginResult<flow::IssuedKeystore> keystore_with_etk(const flow::EtkRegistration& registration,
                                                     const std::filesystem::path& keystore_path,
                                                     const core::SecretString& password,
                                                     const ProgressReporter& progress)
{
    const auto earlier = VELLUM_TRY(earlier_registration(registration, keystore_path, password));
    const auto held = flow::registered_etk(registration);
    // Whether the earlier completion was taken cannot be told: nothing goes over its key.
    if (earlier && !held)
        return std::unexpected(PluginError(held.error()));
    // Without an earlier one, a status that cannot be read counts as an ETK registered.
    const bool registered = !held || *held != flow::RegisteredEtk::none;
    if (earlier && !earlier->over_registered_etk && registered)
        return VELLUM_TRY(flow::keystore_with_registered_etk(
            registration, earlier->etk, *held == flow::RegisteredEtk::to_be_activated, password, progress));

    const auto etk = VELLUM_TRY(flow::start_etk_registration(registration, progress));
    const auto checkpoint = VELLUM_TRY(
        flow::etk_checkpoint_keystore(etk, password, registered ? &registration.certificate : nullptr));
    VELLUM_TRY(write_etk_checkpoint_file(keystore_path, checkpoint));
    return VELLUM_TRY(flow::complete_etk_registration(registration, etk, password, progress));
}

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
    // Nobody else writes the keystore's files now: what a crash left of their writes goes.
    remove_left_keystore_temporaries(keystore_path);

    const auto progress = ctx.progress();
    // The certificates come from a keystore read from disk and still carry its bag
    // attributes; the writer gives the new keystore its own.
    const flow::EtkRegistration registration{
        std::move(issued->chain), issued->public_key_identifier, {}, issued->key, issued->certificate, environment};
    const auto keystore = VELLUM_TRY(keystore_with_etk(registration, keystore_path, password, progress));
    VELLUM_TRY(write_final_keystore(keystore, keystore_path, *ctx.app));
    remove_etk_checkpoint(keystore_path, *ctx.app);
    return issued_certificate(keystore, keystore_path);
}

} // namespace

shell::InvokeReply complete_etk(CommandContext& ctx)
{
    return resolve_value_reply(complete_etk_flow(ctx),
                               [](const IssuedCertificate& c) { return issued_certificate_json(c); });
}

} // namespace vellum::plugin::commands
