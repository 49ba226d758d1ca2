#pragma once

#include <filesystem>
#include <string_view>

#include "shell_error.h"

namespace vellum::shell {

// The user's home directory: $HOME when it is an absolute path, else the password database;
// fails with the reason when neither gives one.
[[nodiscard]] ShellResult<std::filesystem::path> user_home_dir();

// The folder of an XDG base directory: the variable's value when it is an absolute path, else
// `fallback` under the user's home (`fallback` alone when there is no home).
[[nodiscard]] std::filesystem::path xdg_base_dir(const char* variable, std::string_view fallback);

} // namespace vellum::shell
