// Whether the window's web view is told that this machine renders on a GPU, under device folders
// made for the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "gtk/rendering.h"
#include "temp_dir.h"

namespace vellum::shell::gtk {
namespace {

TEST(Rendering, OnlyARenderNodeThisProcessMayOpenIsHardwareRendering)
{
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::vector<const char*> nodes;
        bool openable = true;
        bool expect = false;
    };
    const Case cases[] = {
        {.name = "no device at all", .nodes = {}},
        {.name = "a display controller only", .nodes = {"card0"}},
        {.name = "a display controller and its render node", .nodes = {"card0", "renderD128"}, .expect = true},
        {.name = "a render node of another group", .nodes = {"card0", "renderD128"}, .openable = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.openable && ::geteuid() == 0)
            continue; // root may open every node
        const tests::TempDir dri("rendering-test");
        for (const char* node : c.nodes) {
            const auto path = dri.write(node, "");
            if (!c.openable)
                fs::permissions(path, fs::perms::none);
        }
        EXPECT_EQ(has_hardware_rendering(dri.path()), c.expect);
    }
    EXPECT_FALSE(has_hardware_rendering("/nonexistent/dri"));
}

} // namespace
} // namespace vellum::shell::gtk
