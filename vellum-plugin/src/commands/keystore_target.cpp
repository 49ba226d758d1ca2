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
    const std::string name = p.filename().native();
    if (name.empty() || name == "." || name == ".." || !core::text::is_utf8(name))
        return {};
    return name;
}

core::Environment environment_of_keystore_name(std::string_view name) noexcept
{
    return core::keystore_name_environment(name).value_or(core::Environment::production);
}

std::optional<std::string> remove_if_present(const std::filesystem::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    // A directory in the sidecar's place is no sidecar of ours: left alone, and said so.
    if (S_ISDIR(st.st_mode))
        return std::error_code(EISDIR, std::generic_category()).message();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
}

} // namespace vellum::plugin
