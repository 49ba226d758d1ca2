#include "lib/plugin.h"

namespace vellum::plugin {

shell::Plugin make_vellum_plugin(std::optional<std::string> /*from*/)
{
    shell::Plugin p;
    p.name = "vellum";
    p.setup = [](const std::shared_ptr<shell::AppHandle>&) {};
    p.invoke = [](std::string_view, shell::InvokeMessage&) { return false; };
    return p;
}

} // namespace vellum::plugin
