#include "app_origin.h"

namespace vellum::shell {

bool on_app_origin(std::string_view uri) noexcept
{
    return uri.starts_with(app_origin) && (uri.size() == app_origin.size() || uri[app_origin.size()] == '/');
}

bool is_app_uri(std::string_view uri) noexcept
{
    return uri == "about:blank" || uri == "about:srcdoc" || on_app_origin(uri);
}

} // namespace vellum::shell
