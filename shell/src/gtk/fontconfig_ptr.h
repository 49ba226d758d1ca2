#pragma once

#include <fontconfig/fontconfig.h>

#include <memory>

namespace vellum::shell::gtk {

template <auto F>
struct FcFreeWith {
    void operator()(auto* p) const noexcept { F(p); }
};

using FcPatternPtr = std::unique_ptr<FcPattern, FcFreeWith<FcPatternDestroy>>;
using FcConfigPtr = std::unique_ptr<FcConfig, FcFreeWith<FcConfigDestroy>>;

} // namespace vellum::shell::gtk
