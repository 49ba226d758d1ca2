#include <chrono>
#include <memory>
#include <string_view>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/files.h"
#include "commands/commands.h"
#include "commands/keystore_files.h"
#include "commands/keystore_target.h"
#include "commands/submission.h"
#include "core/keystore_name.h"
#include "core/rfc3339.h"
#include "crypto/keystore_reader.h"
#include "flow/pending.h"
#include "flow/request.h"

namespace vellum::plugin::commands {

namespace fs = std::filesystem;
using core::UtcInstant;
using core::flow::SidecarRecord;

// What the task leaves for the body: the request to fetch and where its files are.
struct PreparedResume {
    core::flow::CertificateFetch fetch;
    SidecarRecord record;
    fs::path keystore_path;
    fs::path sidecar_path;
};

namespace {

UtcInstant now_utc()
{
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The keystore file's modification time, or now when its metadata cannot be read or holds a
// time that the record cannot (file systems of 64-bit times keep any).
UtcInstant modification_time(const fs::path& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return now_utc();
    const UtcInstant modified(std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)),
                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return core::rfc3339_year_range(modified) ? modified : now_utc();
}

std::string_view without_keystore_extension(std::string_view name)
{
    for (const auto environment : {core::Environment::acceptance, core::Environment::production}) {
        const auto extension = core::keystore_extension(environment);
        if (name.ends_with(extension))
            return name.substr(0, name.size() - extension.size());
    }
    return name;
}

// The record of a pending keystore whose sidecar cannot be read, from the keystore alone.
SidecarRecord rebuilt_record(const std::string& keystore_path, const std::string& public_key_identifier)
{
    const std::string name = keystore_name_text(keystore_path);
    SidecarRecord record;
    // A stamp of year 0000 or 9999 read in the local zone may fall outside the years the
    // record's time can hold: such a name gives no stamp.
    auto parsed = core::parse_keystore_file_name(name);
    if (parsed && !core::rfc3339_year_range(parsed->created_at))
        parsed.reset();
    if (parsed) {
        record.common_name = std::move(parsed->common_name);
        record.created_at = parsed->created_at;
    } else {
        record.common_name = std::string(without_keystore_extension(name));
        record.created_at = modification_time(keystore_path);
    }
    constexpr std::string_view ssin_prefix = "SSIN=";
    if (record.common_name.starts_with(ssin_prefix))
        record.ssin = record.common_name.substr(ssin_prefix.size());
    record.public_key_identifier = public_key_identifier;
    record.environment = environment_of_keystore_name(name);
    return record;
}

} // namespace

namespace {

// What the resume of the keystore with these bytes fetches, or why there is nothing to resume.
PluginResult<std::shared_ptr<const PreparedResume>> prepare_resume(CommandContext& ctx,
                                                                   const std::vector<std::uint8_t>& file)
{
    auto& args = ctx.args_as<ResumeCertificateRequestArgs>();
    const fs::path keystore_path{args.keystore_path};
    const fs::path side = sidecar_path(keystore_path);

    auto contents = core::crypto::inspect_keystore_file(file, args.p12_password.view());
    if (!contents)
        return std::unexpected(PluginError(std::move(contents).error()));

    auto* pending = std::get_if<core::crypto::PendingContents>(&*contents);
    if (pending == nullptr) {
        // Nothing to resume; a sidecar left beside a completed keystore only misleads, once the
        // keystore's name is on disk (its final write may not have synced it).
        std::error_code ec;
        if (fs::exists(fs::symlink_status(side, ec))) {
            if (auto synced = sync_keystore_directory(keystore_path); !synced)
                remove_sidecar_once_durable(keystore_path, *ctx.app, synced.error());
            else if (auto removed = remove_if_present(side); !removed)
                ctx.warn(fmt::format("cannot delete stale sidecar {}: {}", path_text(side), removed.error().message()));
        }
        return std::unexpected(PluginError(core::CoreError::keystore_completed()));
    }

    SidecarRecord record;
    if (auto bytes = read_whole_file(side.native())) {
        auto decoded = core::flow::read_sidecar_json(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (!decoded)
            return std::unexpected(PluginError(std::move(decoded).error()));
        record = std::move(*decoded);
    } else {
        record = rebuilt_record(args.keystore_path, pending->public_key_identifier);
    }

    // eHealth knows the request by the key in the keystore, whatever the sidecar says.
    core::flow::CertificateFetch fetch{pending->public_key_identifier, core::flow::clone_warnings(record.warnings),
                                       pending->key};
    return std::make_shared<const PreparedResume>(
        PreparedResume{std::move(fetch), std::move(record), keystore_path, side});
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
    const core::SecretString password = std::move(args.p12_password);
    const auto progress = ctx.progress();

    SidecarRecord record = prepared.record;
    auto outcome = fetch_and_register(prepared.fetch, core::flow::resume_fetch_policy, prepared.keystore_path, record,
                                      password, progress, record.environment, ctx.fetch_pause);

    std::error_code ec;
    if (std::holds_alternative<core::flow::PendingOutcome>(outcome) &&
        !fs::exists(fs::symlink_status(prepared.sidecar_path, ec))) {
        // A request that lost its sidecar is listed again once it has one.
        const auto side = path_text(prepared.sidecar_path);
        if (auto json = core::flow::write_sidecar_json(record); !json)
            ctx.warn(fmt::format("cannot write sidecar {}: {}", side, json.error().message()));
        else if (auto written = write_file_atomically(prepared.sidecar_path,
                                                      std::span(reinterpret_cast<const std::uint8_t*>(json->data()),
                                                                json->size()));
                 !written)
            ctx.warn(fmt::format("cannot write sidecar {}: {}", side, written.error().message()));
    }
    return finish_outcome(std::move(outcome), prepared.keystore_path, record, *ctx.app);
}

} // namespace

shell::InvokeReply resume_certificate_request(CommandContext& ctx)
{
    return resolve_outcome_reply(resume_request_flow(ctx),
                                 [](const RequestOutcome& o) { return request_outcome_json(o); });
}

} // namespace vellum::plugin::commands
