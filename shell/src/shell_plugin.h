#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "invoke_message.h"

namespace vellum::shell {

// A plug-in as the shell registers it: a name, a setup step run when the application is
// built, and an invoke handler that answers false for a command it does not know.
struct Plugin {
    std::string name;
    std::function<void(const std::shared_ptr<AppHandle>&)> setup;
    std::function<bool(std::string_view command, InvokeMessage& message)> invoke;
};

} // namespace vellum::shell
