#include "keystore/pending_requests.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "core/keystore_name.h"
#include "core/rfc3339.h"
#include "core/text.h"
#include "crypto/keystore_reader.h"
#include "keystore/directory.h"
#include "keystore/durable_write.h"
#include "keystore/names.h"

namespace vellum::plugin {

namespace fs = std::filesystem;
using core::UtcInstant;
using core::flow::SidecarRecord;

namespace {

struct OpenDirectory {
    fs::path path;
    DirectoryFd fd;
};

PluginResult<OpenDirectory> open_keystore_dir(const shell::AppHandle& app)
{
    fs::path path = VELLUM_TRY(keystore_dir(app));
    auto fd = DirectoryFd::open(path);
    if (!fd)
        return std::unexpected(PluginError::io(fd.error()));
    return OpenDirectory{std::move(path), std::move(*fd)};
}

core::Result<SidecarRecord> decode_sidecar(const std::vector<std::uint8_t>& bytes)
{
    return core::flow::read_sidecar_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Why a sidecar cannot be taken: its text, and whether a newer program wrote it.
struct SidecarFault {
    std::string text;
    std::optional<core::CoreError> newer;
};

// The record of a sidecar's bytes as read (or not) from the file.
std::expected<SidecarRecord, SidecarFault> sidecar_record(const PluginResult<std::vector<std::uint8_t>>& bytes)
{
    if (!bytes)
        return std::unexpected(SidecarFault{bytes.error().text(), std::nullopt});
    auto decoded = decode_sidecar(*bytes);
    if (decoded)
        return std::move(*decoded);
    auto newer = core::flow::sidecar_of_newer_format(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    return std::unexpected(SidecarFault{newer ? newer->message() : decoded.error().message(), std::move(newer)});
}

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

// The record of a pending keystore whose sidecar cannot be read, from the keystore alone.
SidecarRecord rebuilt_record(const fs::path& keystore, std::string_view public_key_identifier)
{
    const std::string name = keystore_name_text(keystore.native());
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
        record.created_at = modification_time(keystore);
    }
    constexpr std::string_view ssin_prefix = "SSIN=";
    if (record.common_name.starts_with(ssin_prefix))
        record.ssin = record.common_name.substr(ssin_prefix.size());
    record.public_key_identifier = public_key_identifier;
    record.environment = environment_of_keystore_name(name);
    return record;
}

} // namespace

PluginResult<std::vector<PendingFiles>> list_pending_files(shell::AppHandle& app)
{
    const auto dir = VELLUM_TRY(open_keystore_dir(app));
    const auto names = VELLUM_TRY(dir.fd.entry_names());

    std::vector<PendingFiles> found;
    for (const auto& name : names) {
        // Links are not followed: the listing offers only what a discard would accept.
        if (!is_sidecar_name(name) || !dir.fd.is_regular_file(name))
            continue;
        const fs::path side = dir.path / name;
        const std::string keystore = name.substr(0, name.size() - sidecar_suffix.size());
        if (!dir.fd.is_regular_file(keystore)) {
            log_warning(app, fmt::format("skipping sidecar without keystore: {}", path_text(side)));
            continue;
        }
        // A crash's temporary files of this request go before anyone is offered its files.
        remove_left_temporaries(dir.fd, names, keystore_file_family(keystore));
        // A sidecar that cannot be taken hides no request: its keystore stands for it, and the
        // sidecar stays as it is until the request ends.
        const fs::path keystore_path = dir.path / keystore;
        auto record = sidecar_record(dir.fd.read_file(name));
        if (!record) {
            log_warning(app, fmt::format("cannot read sidecar {}: {}; its request is listed from its keystore",
                                         path_text(side), record.error().text));
            record = rebuilt_record(keystore_path, "");
        }
        found.push_back(PendingFiles{keystore_path, std::move(*record)});
    }
    // Newest first; equal times keep the listing's order. (The same order as the RFC 3339 texts
    // the reply carries: they are written in UTC with the shortest fraction.)
    std::stable_sort(found.begin(), found.end(), [](const PendingFiles& a, const PendingFiles& b) {
        return a.record.created_at > b.record.created_at;
    });
    return found;
}

PluginResult<SidecarRecord> read_pending_record(const fs::path& keystore, std::string_view public_key_identifier,
                                                shell::AppHandle& app)
{
    const fs::path side = sidecar_path(keystore);
    auto record = sidecar_record(read_whole_file(side.native(), AT_FDCWD, true));
    if (record)
        return std::move(*record);
    // What a newer program keeps there may be all that is left of a key: left to it, untouched.
    if (record.error().newer)
        return std::unexpected(PluginError(std::move(*record.error().newer)));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(side, ec)))
        log_warning(app, fmt::format("cannot read sidecar {}: {}; its request is resumed from its keystore",
                                     path_text(side), record.error().text));
    return rebuilt_record(keystore, public_key_identifier);
}

// The page names the files to delete, so nothing here trusts the path beyond its text: the
// parent must be the keystore directory component for component (nothing resolved, so ".."
// and links never lead in), and both files are then reached by name through the directory's
// own descriptor and must be regular files themselves, not links.
PluginResult<void> discard_pending_files(const shell::AppHandle& app, const std::string& keystore_path)
{
    const fs::path dir_path = VELLUM_TRY(keystore_dir(app));

    const auto last = last_path_component(keystore_path);
    if (!last || !core::text::is_utf8(*last))
        return std::unexpected(PluginError::other("invalid keystore path"));
    const auto refuse = [&] {
        return std::unexpected(
            PluginError::other(fmt::format("not a pending request of this keystore directory: {}", keystore_path)));
    };

    const std::string name(*last);
    if (!core::keystore_name_environment(name))
        return refuse();
    // A NUL would end the name early for the system; a path that ends in "/" or "/." names
    // its sidecar inside the keystore, where none can be.
    if (keystore_path.find('\0') != std::string::npos || !keystore_path.ends_with(name))
        return refuse();
    auto parent = path_components(keystore_path);
    parent.pop_back();
    const std::string& dir_text = dir_path.native();
    if (parent.empty() || parent.front() != "/" || parent != path_components(dir_text))
        return refuse();

    auto opened = DirectoryFd::open(dir_path);
    if (!opened)
        return std::unexpected(PluginError::io(opened.error()));
    const DirectoryFd& dir = *opened;
    const std::string sidecar = name + std::string(sidecar_suffix);
    if (!dir.is_regular_file(sidecar))
        return refuse();
    // A missing keystore is left to the deletion to report; anything but a regular file is
    // no keystore of this system.
    const auto st = dir.entry_status(name);
    if (st && !S_ISREG(st->st_mode))
        return refuse();

    // A command of another window may be completing this request: wait for it. A request it
    // completed meanwhile has lost its sidecar and is no pending request any more; its keystore
    // holds the key of an issued certificate and stays.
    std::optional<FileClaim> claim;
    if (st) {
        claim.emplace(VELLUM_TRY(claim_file_in(dir.get(), name)));
        if (!dir.is_regular_file(sidecar))
            return refuse();
        // An issued keystore whose sidecar stayed (the program stopped between writing the one
        // and deleting the other) holds the only copy of the certificate's key: only the
        // sidecar goes, as a resume of it would do.
        if (const auto bytes = dir.read_file(name)) {
            if (const auto keys = core::crypto::keys_in_clear(*bytes); keys && *keys > 1) {
                VELLUM_TRY(dir.remove_file(sidecar, dir_path / sidecar));
                return std::unexpected(PluginError(core::CoreError::keystore_completed()));
            }
        }
    }

    VELLUM_TRY(dir.remove_file(name, dir_path / name));
    VELLUM_TRY(dir.remove_file(sidecar, dir_path / sidecar));
    // A crash's temporary files of the request would keep its key beyond the discard.
    if (const auto entries = dir.entry_names())
        remove_left_temporaries(dir, *entries, keystore_file_family(name));
    return {};
}

} // namespace vellum::plugin
