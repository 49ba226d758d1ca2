#pragma once

#include <fontconfig/fontconfig.h>

#include <string>

namespace vellum::shell::gtk {

// The name of the CSS custom property through which the window tells its page the shortest
// font-family list that draws the desktop's UI font. A page uses it as
// `var(--vellum-ui-font, system-ui, sans-serif)`.
inline constexpr const char* ui_font_property = "--vellum-ui-font";

// A user style sheet that sets ui_font_property on the root to "sans-serif" when, under `config`
// (the process's own when null), system-ui and sans-serif resolve to the same faces; "" when
// they do not, or when fontconfig cannot tell, so the page's own list stands.
// WebKit takes system-ui only where one of the faces fontconfig prefers for it is installed;
// elsewhere each font of a page looks system-ui up in vain before it tries sans-serif, which
// costs about a millisecond and a half per font before the first frame.
[[nodiscard]] std::string ui_font_style_sheet(FcConfig* config = nullptr);

} // namespace vellum::shell::gtk
