#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "context.h"
#include "invoke_message.h"
#include "shell_error.h"
#include "shell_plugin.h"

namespace vellum::shell {

class Application;

// One call of the page: its key "plugin:NAME|COMMAND", its JSON arguments, the label of the
// calling window and whether the calling page is the application's own.
struct PageCall {
    std::string key;
    nlohmann::ordered_json args;
    std::string window;
    bool from_app_origin = false;
};

// The platform part of the shell: the window, its web view and the event loop.
class Backend {
public:
    virtual ~Backend() = default;
    // Creates the configured window and loads the page; fails with the reason when it cannot.
    [[nodiscard]] virtual ShellResult<void> create_window(Application& app) = 0;
    // Hands one event to the page of the window (payload as JSON text). Any thread.
    virtual void deliver_event(const std::string& window, const std::string& event,
                               const std::string& payload_json) = 0;
    // Runs the event loop until the last window closes.
    virtual int run() = 0;
};

namespace detail {
class SharedState;
}

// The built application: the context, the plug-ins (set up in registration order), the
// application handle, the permission check and routing of the page's calls, and events.
class Application {
public:
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    ~Application();

    // Admits and routes one call; `respond` runs exactly once, on whatever thread answers.
    void invoke(PageCall call, InvokeMessage::Responder respond);

    // Sends the event to every listener of every window. Any thread.
    void emit(std::string_view event, const nlohmann::ordered_json& payload);

    // The page of the window was (re)loaded: its listeners are gone.
    void page_reset(std::string_view window);

    [[nodiscard]] const Context& context() const noexcept;
    [[nodiscard]] std::shared_ptr<AppHandle> handle() const noexcept;
    // Plug-in names in registration order.
    [[nodiscard]] std::vector<std::string> plugin_names() const;

    // Runs the back end's event loop.
    int run();

private:
    friend class Builder;
    Application(std::shared_ptr<detail::SharedState> shared, std::unique_ptr<Backend> backend);

    std::shared_ptr<detail::SharedState> m_shared;
    std::shared_ptr<AppHandle> m_handle;
    std::unique_ptr<Backend> m_backend;
};

// Collects the plug-ins, then builds the application from a context and a back end.
class Builder {
public:
    Builder& plugin(Plugin plugin);

    // Sets up every plug-in in registration order, then has the back end create the window.
    // Fails with the back end's error when the window or its web view cannot be created.
    [[nodiscard]] ShellResult<std::unique_ptr<Application>> build(Context context, std::unique_ptr<Backend> backend);

private:
    std::vector<Plugin> m_plugins;
};

// True for event names of letters, digits, "-", "/", ":" and "_".
[[nodiscard]] bool valid_event_name(std::string_view name) noexcept;

} // namespace vellum::shell
