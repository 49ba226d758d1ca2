/*
 * Builds and checks the file names of the keystore directory. A keystore's name comes from its
 * common name and local creation time. Its sidecar and ETK-checkpoint names come from appending a
 * suffix. A check makes sure a common name yields names the file system accepts. The page's path
 * text is also split into components without touching the file system, so callers can compare a
 * path to the keystore directory as text.
 */
#include "keystore/names.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <unistd.h>

#include <fmt/format.h>

#include "core/civil_time.h"
#include "core/debug_text.h"
#include "core/keystore_name.h"
#include "core/text.h"

namespace vellum::plugin {

namespace {

// The longest name a file system takes in the directory, in bytes.
std::size_t name_limit(const std::filesystem::path& dir)
{
    errno = 0;
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    // -1 without errno: no limit of its own; with errno: unknown. The usual limit in both cases.
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

} // namespace

std::string keystore_file_name(std::string_view common_name, std::chrono::sys_seconds created_at,
                               core::Environment environment)
{
    const core::CivilTime c = core::local_civil(created_at);
    // Fields are zero-padded, the year to four digits and the rest to two, so the stamp has a
    // fixed width; a single space separates it from the common name.
    return fmt::format("{} {:04}{:02}{:02}-{:02}{:02}{:02}{}", common_name, c.year, c.month, c.day, c.hour, c.minute,
                       c.second, core::keystore_extension(environment));
}

std::filesystem::path sidecar_path(const std::filesystem::path& keystore)
{
    std::filesystem::path p = keystore;
    // Appended with += to the last component rather than joined with "/" as a new one: "k.p12"
    // becomes "k.p12.pending.json".
    p += std::string(sidecar_suffix);
    return p;
}

std::filesystem::path etk_checkpoint_path(const std::filesystem::path& keystore)
{
    std::filesystem::path p = keystore;
    p += std::string(etk_checkpoint_suffix);
    return p;
}

std::vector<std::string> keystore_file_family(std::string_view keystore_name)
{
    const std::string name(keystore_name);
    // For "k.p12": "k.p12", "k.p12.pending.json" and "k.p12.etk-pending".
    return {name, name + std::string(sidecar_suffix), name + std::string(etk_checkpoint_suffix)};
}

bool is_sidecar_name(std::string_view name)
{
    return name.size() >= sidecar_suffix.size() && name.ends_with(sidecar_suffix) && core::text::is_utf8(name);
}

core::Result<void> check_keystore_common_name(const std::filesystem::path& dir, std::string_view common_name,
                                              core::Environment environment)
{
    const auto refuse = [&](std::string_view reason) {
        return std::unexpected(core::CoreError::io(fmt::format(
            "the contract's common name {} cannot name a keystore file: {}", core::debug_quoted(common_name), reason)));
    };
    if (common_name.empty())
        return refuse("it is empty");
    if (common_name == "." || common_name == "..")
        return refuse("it is a directory reference");
    if (common_name.find('/') != std::string_view::npos)
        return refuse("it holds \"/\"");
    if (common_name.find('\0') != std::string_view::npos)
        return refuse("it holds a NUL character");
    // The sidecar, JSON, holds the name as well, and the listing reads UTF-8 names only.
    if (!core::text::is_utf8(common_name))
        return refuse("it is no valid UTF-8");
    // The longest name written is the sidecar's temporary file: the common name, the space, the
    // stamp, the extension, ".pending.json" (13 bytes) and the reserve of 21. With ".p12" (4
    // bytes), that adds 39 bytes plus the stamp pattern's length to the common name.
    const std::size_t longest = common_name.size() + 1 + core::keystore_stamp_pattern.size() +
                                core::keystore_extension(environment).size() + sidecar_suffix.size() +
                                temporary_name_reserve;
    const std::size_t limit = name_limit(dir);
    if (longest > limit)
        return refuse(fmt::format("the names of its files would be up to {} bytes long, the keystore directory "
                                  "allows {}",
                                  longest, limit));
    return {};
}

std::string keystore_name_text(std::string_view path)
{
    const std::filesystem::path p{std::string(path)};
    std::string name = p.filename().native();
    // filename() of a path ending in "/" is empty, so "dir/" also gives no name.
    if (name.empty() || name == "." || name == ".." || !core::text::is_utf8(name))
        return {};
    return name;
}

core::Environment environment_of_keystore_name(std::string_view name) noexcept
{
    return core::keystore_name_environment(name).value_or(core::Environment::production);
}

std::string_view without_keystore_extension(std::string_view name)
{
    if (const auto environment = core::keystore_name_environment(name))
        return name.substr(0, name.size() - core::keystore_extension(*environment).size());
    return name;
}

std::vector<std::string_view> path_components(std::string_view path)
{
    std::vector<std::string_view> out;
    if (path.starts_with('/'))
        out.push_back(path.substr(0, 1));
    std::size_t i = 0;
    while (i < path.size()) {
        // find gives npos after the last "/"; min turns that into the text's end, and i = end + 1
        // then ends the loop. Example: "/a//./b/" gives "/", "a", "b", with the empty parts and
        // "." dropped.
        const std::size_t end = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".")
            out.push_back(part);
        i = end + 1;
    }
    return out;
}

std::optional<std::string_view> last_path_component(std::string_view path)
{
    const auto parts = path_components(path);
    // A trailing "/" is dropped by path_components, so "dir/k.p12/" still gives "k.p12";
    // discard_pending_files tells these apart by checking the text's end itself.
    if (parts.empty() || parts.back() == "/" || parts.back() == "..")
        return std::nullopt;
    return parts.back();
}

} // namespace vellum::plugin
