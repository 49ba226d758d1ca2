#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/plugin_error.h"

namespace vellum::plugin {

// The whole file; fails with io and the operating system's text.
[[nodiscard]] PluginResult<std::vector<std::uint8_t>> read_whole_file(const std::string& path);

// Everything left to read from an open descriptor, which stays open; io as above.
[[nodiscard]] PluginResult<std::vector<std::uint8_t>> read_to_end(int fd);

} // namespace vellum::plugin
