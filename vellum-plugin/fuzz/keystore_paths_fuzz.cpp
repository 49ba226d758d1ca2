// The page's paths read as text: the components, and the last one, agree with each other
// and never hold a separator, an empty name or ".".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keystore/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellum::plugin;
    if (size > 4096)
        return 0;
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const auto components = path_components(path);
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string_view c = components[i];
        const bool root = i == 0 && c == "/" && path.starts_with('/');
        if (!root && (c.empty() || c == "." || c.find('/') != std::string_view::npos))
            std::abort();
    }
    const auto last = last_path_component(path);
    const bool has_name = !components.empty() && components.back() != ".." &&
                          !(components.size() == 1 && components.front() == "/" && path.starts_with('/'));
    if (last.has_value() != has_name || (last && *last != components.back()))
        std::abort();
    return 0;
}
