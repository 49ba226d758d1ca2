#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shell_plugin.h"

namespace vellum::shell {

// The plug-in "opener": `reveal_item_in_dir` {"paths": [path, ...]} shows each file in its
// folder (the file manager's org.freedesktop.FileManager1.ShowItems over the session bus,
// else the folder opened with its default handler); `open_url` {"url": text} opens a URL
// with the system's handler when it matches the opener's URL scope of the permitted set.
[[nodiscard]] Plugin make_opener_plugin();

// The file:// URI of an absolute path, every byte outside the unreserved set percent-encoded
// (RFC 3986 section 2.1).
[[nodiscard]] std::string file_uri(const std::filesystem::path& path);

} // namespace vellum::shell
