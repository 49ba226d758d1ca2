/*
 * Finds the user's home and XDG base folders, taking an environment value only when it begins with
 * '/', and otherwise falling back to the password database or to a folder under home.
 */
#include "user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vellum::shell {

ShellResult<std::filesystem::path> user_home_dir()
{
    // A relative HOME would place the keystores wherever the process happened to start.
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return pw->pw_dir;
    return std::unexpected(ShellError(
        "no home directory: HOME is unset or not absolute and the user has no entry in the password database"));
}

std::filesystem::path xdg_base_dir(const char* variable, std::string_view fallback)
{
    if (const char* value = std::getenv(variable); value && *value == '/')
        return value;
    // With no home at all, value_or gives an empty path, so the result is the relative fallback on
    // its own.
    return user_home_dir().value_or(std::filesystem::path()) / fallback;
}

} // namespace vellum::shell
