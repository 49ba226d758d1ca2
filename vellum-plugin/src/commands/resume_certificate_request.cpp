#include <memory>

#include "base/files.h"
#include "commands/commands.h"
#include "commands/outcome.h"
#include "commands/submission.h"
#include "crypto/keystore_reader.h"
#include "flow/pending.h"
#include "flow/request.h"
#include "keystore/checkpoint.h"
#include "keystore/durable_write.h"
#include "keystore/final_keystore.h"
#include "keystore/pending_requests.h"

namespace vellum::plugin::commands {

namespace fs = std::filesystem;
using core::flow::SidecarRecord;

// What the task leaves for the body: the request to fetch and where its files are.
struct PreparedResume {
    core::flow::CertificateFetch fetch;
    SidecarRecord record;
    fs::path keystore_path;
};

namespace {

// What the resume of the keystore with these bytes fetches, or why there is nothing to resume.
PluginResult<std::shared_ptr<const PreparedResume>> prepare_resume(CommandContext& ctx,
                                                                   const std::vector<std::uint8_t>& file)
{
    auto& args = ctx.args_as<ResumeCertificateRequestArgs>();
    const fs::path keystore_path{args.keystore_path};

    auto contents = core::crypto::inspect_keystore_file(file, args.p12_password.view());
    if (!contents)
        return std::unexpected(PluginError(std::move(contents).error()));

    auto* pending = std::get_if<core::crypto::PendingContents>(&*contents);
    if (pending == nullptr) {
        // Nothing to resume.
        remove_stale_sidecar(keystore_path, *ctx.app);
        return std::unexpected(PluginError(core::CoreError::keystore_completed()));
    }

    SidecarRecord record = VELLUM_TRY(read_pending_record(keystore_path, pending->public_key_identifier, *ctx.app));
    // eHealth knows the request by the key in the keystore, whatever the sidecar says.
    core::flow::CertificateFetch fetch{pending->public_key_identifier, core::flow::clone_warnings(record.warnings),
                                       pending->key};
    return std::make_shared<const PreparedResume>(PreparedResume{std::move(fetch), std::move(record), keystore_path});
}

} // namespace

PluginResult<void> prepare_resume_certificate_request(CommandContext& ctx)
{
    ctx.prepared_resume = VELLUM_TRY(prepare_resume(ctx, ctx.file));
    return {};
}

namespace {

PluginResult<RequestOutcome> resume_request_flow(CommandContext& ctx)
{
    auto& args = ctx.args_as<ResumeCertificateRequestArgs>();
    // The same request resumed in another window: wait for it to end, then go on from what it
    // left (most often a completed keystore, which has nothing left to resume).
    const ClaimedFile claimed = VELLUM_TRY(claim_file(args.keystore_path));
    if (claimed.bytes != ctx.file)
        ctx.prepared_resume = VELLUM_TRY(prepare_resume(ctx, claimed.bytes));
    std::vector<std::uint8_t>().swap(ctx.file);
    const auto& prepared = *ctx.prepared_resume;
    // Nobody else writes the request's files now: what a crash left of their writes goes.
    remove_left_keystore_temporaries(prepared.keystore_path);
    const core::SecretString password = std::move(args.p12_password);
    const auto progress = ctx.progress();

    SidecarRecord record = prepared.record;
    auto outcome = fetch_and_register(prepared.fetch, core::flow::resume_fetch_policy, prepared.keystore_path, record,
                                      password, progress, record.environment, ctx.fetch_pause);
    if (std::holds_alternative<core::flow::PendingOutcome>(outcome))
        restore_sidecar(prepared.keystore_path, record, *ctx.app);
    return finish_outcome(std::move(outcome), prepared.keystore_path, record, *ctx.app);
}

} // namespace

shell::InvokeReply resume_certificate_request(CommandContext& ctx)
{
    return resolve_outcome_reply(resume_request_flow(ctx),
                                 [](const RequestOutcome& o) { return request_outcome_json(o); });
}

} // namespace vellum::plugin::commands
