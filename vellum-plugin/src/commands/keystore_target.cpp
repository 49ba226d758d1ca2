/*
 * Works out what a keystore path says by its text alone, namely its file name and its environment,
 * and removes a file that may already be gone, such as the sidecar beside a keystore.
 */
#include "commands/keystore_target.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "core/keystore_name.h"
#include "core/text.h"

namespace vellum::plugin {

std::string keystore_name_text(std::string_view path)
{
    const std::filesystem::path p{std::string(path)};
    std::string name = p.filename().native();
    // "dir/" has an empty filename and "." or ".." name no file; these, and a name that is not
    // UTF-8, all give the empty string.
    if (name.empty() || name == "." || name == ".." || !core::text::is_utf8(name))
        return {};
    return name;
}

core::Environment environment_of_keystore_name(std::string_view name) noexcept
{
    // A name from which the core reads no environment counts as production.
    return core::keystore_name_environment(name).value_or(core::Environment::production);
}

SystemResult<void> remove_if_present(const std::filesystem::path& path)
{
    struct stat st{};
    // Any lstat failure, not only ENOENT, is taken as nothing there and returns success.
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    // A directory in the sidecar's place is no sidecar of ours: left alone, and said so.
    if (S_ISDIR(st.st_mode))
        return std::unexpected(errno_code(EISDIR));
    // ENOENT here means the entry vanished after lstat, which still counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(errno_code(errno));
    return {};
}

} // namespace vellum::plugin
