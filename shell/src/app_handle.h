#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "managed_state.h"
#include "shell_error.h"

namespace vellum::shell {

enum class LogLevel { error, warn, info, debug, trace };

// What a plug-in may ask of the application: emit an event to the page, managed state, the
// user's home directory, the application's identity and logging. Safe to use from any thread.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends the event to every listener of the page.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // The user's home directory; fails with the reason it cannot be found.
    [[nodiscard]] virtual ShellResult<std::filesystem::path> home_dir() const = 0;
    virtual void log(LogLevel level, std::string_view target, std::string_view message) = 0;
    [[nodiscard]] virtual std::string product_name() const = 0;
    [[nodiscard]] virtual std::string version() const = 0;

    [[nodiscard]] ManagedState& state() noexcept { return m_state; }

private:
    ManagedState m_state;
};

} // namespace vellum::shell
