// Which font-family list the window hands its page, under fontconfig set-ups made for the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gtk/fontconfig_ptr.h"
#include "gtk/ui_font.h"

namespace vellum::shell::gtk {
namespace {

constexpr const char* dejavu = "/usr/share/fonts/truetype/dejavu";

// A fontconfig set-up over the DejaVu faces, shaped like the system's: system-ui prefers its
// own faces and falls back to sans-serif, which prefers DejaVu Sans.
FcConfigPtr config_preferring(const std::string& ui_face)
{
    const std::string xml = "<?xml version=\"1.0\"?><fontconfig><dir>" + std::string(dejavu) + "</dir><cachedir>" +
                            (std::filesystem::temp_directory_path() / "ui-font-test").string() +
                            "</cachedir>"
                            "<alias><family>system-ui</family><prefer><family>" +
                            ui_face +
                            "</family></prefer><default><family>sans-serif</family></default></alias>"
                            "<alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>"
                            "</fontconfig>";
    FcConfigPtr config(FcConfigCreate());
    if (!config ||
        !FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue) ||
        !FcConfigBuildFonts(config.get()))
        return nullptr;
    return config;
}

TEST(UiFont, SansSerifIsNamedOnlyWhereSystemUiWouldEndThere)
{
    if (!std::filesystem::exists(std::filesystem::path(dejavu) / "DejaVuSans.ttf") ||
        !std::filesystem::exists(std::filesystem::path(dejavu) / "DejaVuSerif.ttf"))
        GTEST_SKIP() << "the DejaVu fonts are not installed";
    struct Case {
        const char* ui_face;
        std::string sheet;
    };
    const Case cases[] = {
        // None of system-ui's own faces is installed: it ends on sans-serif's face.
        {"Cantarell", ":root{--vellum-ui-font:sans-serif}"},
        // The desktop's face is installed and differs: the page keeps system-ui.
        {"DejaVu Serif", ""},
        // The desktop's face is sans-serif's own: one name draws the same.
        {"DejaVu Sans", ":root{--vellum-ui-font:sans-serif}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ui_face);
        const FcConfigPtr config = config_preferring(c.ui_face);
        ASSERT_TRUE(config);
        EXPECT_EQ(ui_font_style_sheet(config.get()), c.sheet);
    }
}

} // namespace
} // namespace vellum::shell::gtk
