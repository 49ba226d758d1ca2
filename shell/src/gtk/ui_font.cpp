#include "gtk/ui_font.h"

#include <fmt/core.h>

#include <optional>

#include "gtk/fontconfig_ptr.h"

namespace vellum::shell::gtk {
namespace {

struct Face {
    std::string file;
    int index = 0;
    bool operator==(const Face&) const = default;
};

// The face fontconfig picks for `family` at `weight`, prepared the way a font lookup of WebKit
// prepares its pattern.
std::optional<Face> best_face(FcConfig* config, const char* family, int weight)
{
    FcPatternPtr pattern(FcPatternCreate());
    if (!pattern || !FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family)) ||
        !FcPatternAddInteger(pattern.get(), FC_WEIGHT, weight) ||
        !FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN) ||
        !FcConfigSubstitute(config, pattern.get(), FcMatchPattern))
        return std::nullopt;
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    FcPatternPtr match(FcFontMatch(config, pattern.get(), &result));
    FcChar8* file = nullptr;
    Face face;
    if (!match || result != FcResultMatch || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch ||
        !file)
        return std::nullopt;
    face.file = reinterpret_cast<const char*>(file);
    FcPatternGetInteger(match.get(), FC_INDEX, 0, &face.index);
    return face;
}

} // namespace

std::string ui_font_style_sheet(FcConfig* config)
{
    // The family decides before the weight in fontconfig's match, so two weights tell whether
    // the two lists land in one family.
    for (int weight : {FC_WEIGHT_REGULAR, FC_WEIGHT_BOLD}) {
        const auto ui = best_face(config, "system-ui", weight);
        const auto generic = best_face(config, "sans-serif", weight);
        if (!ui || !generic || *ui != *generic)
            return {};
    }
    return fmt::format(":root{{{}:sans-serif}}", ui_font_property);
}

} // namespace vellum::shell::gtk
