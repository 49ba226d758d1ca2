/*
 * Routes the page's command calls and events for an application built from a context, plug-ins and
 * an optional back end. A SharedState holds the context, the plug-ins, the back end pointer and
 * each window's event listeners, the last two under one mutex. The Application and the Handle
 * given to plug-ins both reach it, the Handle only through a weak pointer, so a handle kept after
 * the application is gone does nothing. invoke checks the permitted set, answers "event" and "app"
 * commands itself and passes other keys to the plug-in of that name, each answer going through a
 * responder that fires at most once. Builder::build makes the handle, stores the permitted set as
 * managed state, runs each plug-in's setup, then has the back end create the window.
 */
#include "application.h"

#include <fmt/core.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "logger.h"
#include "user_dirs.h"

namespace vellum::shell {

namespace detail {

// State shared by the application and every clone of its handle, which plug-ins may keep on
// their own threads.
class SharedState {
public:
    SharedState(Context context, std::vector<Plugin> plugins)
        : m_context(std::move(context)), m_plugins(std::move(plugins))
    {
    }

    // Set by the Application's constructor and cleared by its destructor, so an emit from a
    // plug-in's thread afterwards finds no back end and drops the event.
    void attach(Backend* backend)
    {
        std::lock_guard lock(m_mutex);
        m_backend = backend;
    }

    // Collects the target windows under the lock, then serialises and delivers after releasing it,
    // so the mutex is not held across back-end calls. A window whose listener set for the event
    // was emptied by unlisten is skipped. Invalid UTF-8 in the payload is replaced rather than
    // thrown on.
    void emit(std::string_view event, const nlohmann::ordered_json& payload)
    {
        std::vector<std::string> windows;
        Backend* backend = nullptr;
        {
            std::lock_guard lock(m_mutex);
            backend = m_backend;
            for (const auto& [window, events] : m_listeners) {
                auto it = events.find(event);
                if (it != events.end() && !it->second.empty())
                    windows.push_back(window);
            }
        }
        if (!backend || windows.empty())
            return;
        const std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        for (const auto& window : windows)
            backend->deliver_event(window, std::string(event), text);
    }

    // Ids start at 1 and come from one counter across all windows and events, so each is unique
    // within this state.
    std::uint64_t listen(const std::string& window, const std::string& event)
    {
        std::lock_guard lock(m_mutex);
        const auto id = ++m_next_listener;
        m_listeners[window][event].insert(id);
        return id;
    }

    // An unknown window, event or id is ignored; an emptied set stays in the map.
    void unlisten(const std::string& window, const std::string& event, std::uint64_t id)
    {
        std::lock_guard lock(m_mutex);
        auto w = m_listeners.find(window);
        if (w == m_listeners.end())
            return;
        auto e = w->second.find(event);
        if (e != w->second.end())
            e->second.erase(id);
    }

    void page_reset(std::string_view window)
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_listeners.find(window); it != m_listeners.end())
            m_listeners.erase(it);
    }

    const Context& context() const noexcept { return m_context; }
    std::vector<Plugin>& plugins() noexcept { return m_plugins; }

private:
    const Context m_context;
    std::vector<Plugin> m_plugins;
    std::mutex m_mutex;
    Backend* m_backend = nullptr;
    std::uint64_t m_next_listener = 0;
    // Window to event to listener ids; std::less<> lets lookups use a string_view without building
    // a string.
    std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> m_listeners;
};

// The handle the plug-ins hold.
class Handle final : public AppHandle {
public:
    explicit Handle(std::weak_ptr<SharedState> shared, Identity identity)
        : m_shared(std::move(shared)), m_identity(std::move(identity))
    {
    }

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override
    {
        if (auto shared = m_shared.lock())
            shared->emit(event, payload);
    }
    ShellResult<std::filesystem::path> home_dir() const override { return user_home_dir(); }
    void log(LogLevel level, std::string_view target, std::string_view message) override
    {
        shell::log(level, target, message);
    }
    std::string product_name() const override { return m_identity.product_name; }
    std::string version() const override { return m_identity.version; }

private:
    std::weak_ptr<SharedState> m_shared;
    Identity m_identity;
};

} // namespace detail

namespace {

constexpr std::string_view log_target = "vellum_shell";

// The responder runs at most once, whether the plug-in, the shell's fallback or the
// message's destructor answers first.
struct OnceResponder {
    // Copies share the flag and the responder, so whichever copy runs first answers; exchange
    // makes this hold across threads.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<InvokeMessage::Responder> respond;

    void operator()(InvokeReply reply) const
    {
        if (!done->exchange(true))
            (*respond)(std::move(reply));
    }
};

// The string under the key, or nullopt when args is not an object or the value is missing or not a
// string.
std::optional<std::string> string_arg(const nlohmann::ordered_json& args, const char* key)
{
    if (!args.is_object())
        return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

Application::Application(std::shared_ptr<detail::SharedState> shared, std::unique_ptr<Backend> backend)
    : m_shared(std::move(shared)), m_backend(std::move(backend))
{
    m_shared->attach(m_backend.get());
}

Application::~Application()
{
    m_shared->attach(nullptr);
}

const Context& Application::context() const noexcept
{
    return m_shared->context();
}

std::shared_ptr<AppHandle> Application::handle() const noexcept
{
    return m_handle;
}

std::vector<std::string> Application::plugin_names() const
{
    std::vector<std::string> names;
    for (const auto& p : m_shared->plugins())
        names.push_back(p.name);
    return names;
}

void Application::emit(std::string_view event, const nlohmann::ordered_json& payload)
{
    m_shared->emit(event, payload);
}

void Application::page_reset(std::string_view window)
{
    m_shared->page_reset(window);
}

int Application::run()
{
    // Without a back end there is nothing to run, and 1 is returned.
    return m_backend ? m_backend->run() : 1;
}

// Every rejection text here is fixed: the page shows it, stored logs hold it (docs/architecture.md, Fixed texts).
namespace {

InvokeReply rejection(std::string text)
{
    return shell_rejection(ShellError(std::move(text)));
}

InvokeReply not_found(std::string_view key)
{
    return rejection(fmt::format("command {} not found", key));
}

// The shell's own event commands: listen, unlisten, emit and emit_to.
InvokeReply event_command(detail::SharedState& shared, std::string_view command, const PageCall& call)
{
    // The event name is checked before the command, so an unknown event command with a bad name
    // gets this rejection, not "not found".
    const auto event = string_arg(call.args, "event");
    if (!event || !valid_event_name(*event))
        return rejection("invalid event name: only letters, digits, '-', '/', ':' and '_' are allowed");
    if (command == "listen")
        return {true, shared.listen(call.window, *event)};
    if (command == "unlisten") {
        // The id must be an unsigned JSON integer: -1, 2.5 or "3" are rejected.
        const auto& id = call.args.is_object() ? call.args.value("eventId", nlohmann::ordered_json())
                                               : nlohmann::ordered_json();
        if (!id.is_number_unsigned())
            return rejection("invalid args `eventId` for command `unlisten`: expected an unsigned integer");
        shared.unlisten(call.window, *event, id.get<std::uint64_t>());
        return {true, nullptr};
    }
    // Both send to every window listening for the event; no target is read from the args. The args
    // are an object here, since string_arg found the event in them.
    if (command == "emit" || command == "emit_to") {
        shared.emit(*event, call.args.value("payload", nlohmann::ordered_json()));
        return {true, nullptr};
    }
    return not_found(call.key);
}

// The shell's own app commands: the application's identity.
InvokeReply app_command(const Identity& identity, std::string_view command, const PageCall& call)
{
    if (command == "name")
        return {true, identity.product_name};
    if (command == "version")
        return {true, identity.version};
    if (command == "identifier")
        return {true, identity.identifier};
    return not_found(call.key);
}

// Hands the call to the plug-in of that name; a plug-in that throws or does not know the
// command is answered here.
void plugin_command(Plugin& plugin, std::string_view command, PageCall& call, const std::shared_ptr<AppHandle>& handle,
                    const OnceResponder& once)
{
    // The args move into the message; call.key stays valid for the texts below.
    InvokeMessage message(std::move(call.args), handle, once);
    bool handled = false;
    try {
        // The plug-in returns whether it knows the command; it may answer later through the
        // message.
        handled = plugin.invoke(command, message);
    } catch (const std::exception& e) {
        std::string failure = fmt::format("command {} failed: {}", call.key, e.what());
        shell::log(LogLevel::error, log_target, failure);
        once(rejection(std::move(failure)));
        return;
    } catch (...) {
        once(rejection(fmt::format("command {} failed", call.key)));
        return;
    }
    // If the plug-in already answered before returning false, the responder ignores this.
    if (!handled)
        once(not_found(call.key));
}

} // namespace

void Application::invoke(PageCall call, InvokeMessage::Responder respond)
{
    OnceResponder once{.respond = std::make_shared<InvokeMessage::Responder>(std::move(respond))};
    const auto key = parse_command_key(call.key);
    // A denied or malformed key gets the same text, e.g. "plugin:fs|read_file" on window "main"
    // gives plugin:fs|read_file not allowed on window "main".
    if (m_shared->context().permitted.admit(call.key, call.window, call.from_app_origin) != Admission::allowed ||
        !key) {
        once(rejection(fmt::format("{} not allowed on window \"{}\"", call.key, call.window)));
        return;
    }
    // These two names are served before the plug-ins, so a plug-in with either name is never
    // reached.
    if (key->plugin == "event") {
        once(event_command(*m_shared, key->command, call));
        return;
    }
    if (key->plugin == "app") {
        once(app_command(m_shared->context().identity, key->command, call));
        return;
    }
    // The first plug-in of that name with an invoke function takes the call; one without it is
    // passed over.
    for (auto& plugin : m_shared->plugins()) {
        if (plugin.name == key->plugin && plugin.invoke) {
            plugin_command(plugin, key->command, call, m_handle, once);
            return;
        }
    }
    once(not_found(call.key));
}

Builder& Builder::plugin(Plugin plugin)
{
    m_plugins.push_back(std::move(plugin));
    return *this;
}

ShellResult<std::unique_ptr<Application>> Builder::build(Context context, std::unique_ptr<Backend> backend)
{
    // Copied before the context moves into the shared state.
    auto identity = context.identity;
    auto shared = std::make_shared<detail::SharedState>(std::move(context), std::move(m_plugins));
    std::unique_ptr<Application> app(new Application(shared, std::move(backend)));
    app->m_handle = std::make_shared<detail::Handle>(shared, std::move(identity));
    // What plug-ins may read of the configuration: the permitted set with its URL scopes.
    app->m_handle->state().manage(std::make_shared<const PermittedSet>(shared->context().permitted));
    // Setup runs in registration order, after the handle and managed state exist and before the
    // window is created.
    for (auto& plugin : shared->plugins()) {
        if (plugin.setup)
            plugin.setup(app->m_handle);
    }
    if (app->m_backend) {
        // On failure the error is returned and the application is destroyed, its destructor
        // detaching the back end.
        if (auto created = app->m_backend->create_window(*app); !created)
            return std::unexpected(std::move(created.error()));
    }
    return app;
}

bool valid_event_name(std::string_view name) noexcept
{
    if (name.empty())
        return false;
    // Each byte goes to isalnum as unsigned char, so bytes above 127 are not passed as negative
    // values; e.g. "app:ready/1" passes and "a b" fails.
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_')
            return false;
    }
    return true;
}

} // namespace vellum::shell
