#pragma once

#include "assets.h"

namespace vellum::app {

// The page build's files, compiled into the executable (generated when the executable is built).
[[nodiscard]] const shell::AssetTable& page_assets();

} // namespace vellum::app
