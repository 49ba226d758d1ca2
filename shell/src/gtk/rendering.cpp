#include "gtk/rendering.h"

#include <unistd.h>

#include <string>
#include <system_error>

namespace vellum::shell::gtk {

bool has_hardware_rendering(const std::filesystem::path& dri)
{
    std::error_code error;
    for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0)
            return true;
    }
    return false;
}

void set_rendering_policy(WebKitSettings* settings, bool hardware_rendering)
{
    // Without a GPU, accelerated compositing paints through a software GL, which compiles its
    // shaders at start-up and rasterises more slowly than WebKit's own painting: the first
    // frame comes later and the web process holds tens of MiB more.
    if (!hardware_rendering)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

} // namespace vellum::shell::gtk
