#pragma once

#include <fontconfig/fontconfig.h>

#include <memory>

#include "free_with.h"

namespace vellum::shell::gtk {

using FcPatternPtr = std::unique_ptr<FcPattern, FreeWith<FcPatternDestroy>>;
using FcConfigPtr = std::unique_ptr<FcConfig, FreeWith<FcConfigDestroy>>;

} // namespace vellum::shell::gtk
