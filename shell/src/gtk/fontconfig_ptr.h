#pragma once

#include <fontconfig/fontconfig.h>

#include <memory>

#include "common/free_with.h"

namespace vellum::shell::gtk {

using FcPatternPtr = std::unique_ptr<FcPattern, common::FreeWith<FcPatternDestroy>>;
using FcConfigPtr = std::unique_ptr<FcConfig, common::FreeWith<FcConfigDestroy>>;

} // namespace vellum::shell::gtk
