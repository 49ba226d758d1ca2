#pragma once

// A recording fake of the shell's application handle, and a harness that runs the plug-in
// "vellum" over it and drives commands the way the page does. For the tests of every command:
//
//   vellum::plugin::testing::PluginHarness h;
//   h.answer_pins({"1234"});
//   auto reply = h.invoke("list_readers");          // waits for the reply
//   EXPECT_TRUE(reply->ok);
//   EXPECT_EQ(h.app().event_names(), (std::vector<std::string>{...}));

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "base/args.h"
#include "base/pin_channel.h"
#include "dispatch/plugin.h"
#include "invoke_message.h"

namespace vellum::plugin::testing {

struct RecordedEvent {
    std::string name;
    nlohmann::ordered_json payload;
};

struct RecordedLog {
    shell::LogLevel level;
    std::string target;
    std::string message;
};

// Records every event and log record; thread-safe. Product "Orvalis Tavrin", version 0.1.1.
class RecordingApp final : public shell::AppHandle {
public:
    using EmitHook = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

    explicit RecordingApp(std::filesystem::path home = std::filesystem::temp_directory_path()) : m_home(std::move(home))
    {
    }

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override
    {
        EmitHook hook;
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back({std::string(event), payload});
            hook = m_on_emit;
        }
        m_cv.notify_all();
        if (hook)
            hook(event, payload);
    }

    shell::ShellResult<std::filesystem::path> home_dir() const override
    {
        std::lock_guard lock(m_mutex);
        if (m_home_error)
            return std::unexpected(shell::ShellError(*m_home_error));
        return m_home;
    }

    void log(shell::LogLevel level, std::string_view target, std::string_view message) override
    {
        std::lock_guard lock(m_mutex);
        m_logs.push_back({level, std::string(target), std::string(message)});
    }

    std::string product_name() const override { return m_product; }
    std::string version() const override { return m_version; }

    // --- set-up ---
    void set_home(std::filesystem::path home)
    {
        std::lock_guard lock(m_mutex);
        m_home = std::move(home);
        m_home_error.reset();
    }
    void set_home_error(std::string error)
    {
        std::lock_guard lock(m_mutex);
        m_home_error = std::move(error);
    }
    void set_identity(std::string product, std::string version)
    {
        m_product = std::move(product);
        m_version = std::move(version);
    }
    // Called after each event is recorded, on the emitting thread.
    void on_emit(EmitHook hook)
    {
        std::lock_guard lock(m_mutex);
        m_on_emit = std::move(hook);
    }

    // --- what was recorded ---
    [[nodiscard]] std::vector<RecordedEvent> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    [[nodiscard]] std::vector<std::string> event_names() const
    {
        std::vector<std::string> names;
        for (const auto& e : events())
            names.push_back(e.name);
        return names;
    }
    // The payload texts of the events of that name, in order ({"step":"reading_card"}, ...).
    [[nodiscard]] std::vector<std::string> payloads(std::string_view name) const
    {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.name == name)
                out.push_back(e.payload.dump());
        return out;
    }
    // The progress step names emitted so far, in order.
    [[nodiscard]] std::vector<std::string> progress_steps() const
    {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.name == "vellum://progress")
                out.push_back(e.payload.at("step").get<std::string>());
        return out;
    }
    [[nodiscard]] std::vector<RecordedLog> logs() const
    {
        std::lock_guard lock(m_mutex);
        return m_logs;
    }
    // Waits until `count` events of that name were recorded; false on timeout.
    bool wait_for_events(std::string_view name, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& e : m_events)
                n += e.name == name ? 1 : 0;
            return n >= count;
        });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::filesystem::path m_home;
    std::optional<std::string> m_home_error;
    std::string m_product = "Orvalis Tavrin";
    std::string m_version = "0.1.1";
    std::vector<RecordedEvent> m_events;
    std::vector<RecordedLog> m_logs;
    EmitHook m_on_emit;
};

// The plug-in, set up over a RecordingApp, with helpers to call commands as the page does.
// Destroying it waits for the commands still running.
class PluginHarness {
public:
    explicit PluginHarness(PluginOptions options = {},
                           std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>())
        : m_app(std::move(app)), m_plugin(std::make_unique<VellumPlugin>(std::move(options)))
    {
        plugin_setup(*m_app, m_plugin->options().from);
    }
    PluginHarness(const PluginHarness&) = delete;
    PluginHarness& operator=(const PluginHarness&) = delete;
    ~PluginHarness() { m_plugin.reset(); }

    [[nodiscard]] RecordingApp& app() noexcept { return *m_app; }
    [[nodiscard]] const std::shared_ptr<RecordingApp>& app_ptr() noexcept { return m_app; }
    [[nodiscard]] VellumPlugin& plugin() noexcept { return *m_plugin; }
    [[nodiscard]] std::shared_ptr<PinState> pin_state() { return m_app->state().get<PinState>(); }

    // Starts the command; the future gives its reply. None when the handler does not know the
    // command. `args_text`, when given, is the page's JSON text (its repeated keys are kept).
    [[nodiscard]] std::optional<std::future<shell::InvokeReply>> start(
        std::string_view command, nlohmann::ordered_json args = nlohmann::ordered_json::object(),
        std::optional<std::string> args_text = std::nullopt)
    {
        auto promise = std::make_shared<std::promise<shell::InvokeReply>>();
        auto future = promise->get_future();
        shell::InvokeMessage message(std::move(args), m_app,
                                     [promise](shell::InvokeReply reply) { promise->set_value(std::move(reply)); });
        if (args_text)
            message.set_repeated_keys(repeated_argument_keys(*args_text));
        if (!plugin_invoke_handler(*m_plugin, command, message))
            return std::nullopt;
        return future;
    }

    // Calls the command and waits for its reply (none: unknown command, or no reply in time).
    [[nodiscard]] std::optional<shell::InvokeReply> invoke(
        std::string_view command, nlohmann::ordered_json args = nlohmann::ordered_json::object(),
        std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        auto future = start(command, std::move(args));
        if (!future || future->wait_for(timeout) != std::future_status::ready)
            return std::nullopt;
        return future->get();
    }

    // Calls the command with the page's JSON text.
    [[nodiscard]] std::optional<shell::InvokeReply> invoke_text(
        std::string_view command, const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        auto future = start(command, nlohmann::ordered_json::parse(text), text);
        if (!future || future->wait_for(timeout) != std::future_status::ready)
            return std::nullopt;
        return future->get();
    }

    // Answers the PIN requests, in order, like the page: each text is submitted with submit_pin,
    // the word "cancel" calls cancel_pin_request; a request with no answer left is cancelled.
    void answer_pins(std::vector<std::string> answers)
    {
        auto queue = std::make_shared<std::pair<std::mutex, std::deque<std::string>>>();
        queue->second.assign(answers.begin(), answers.end());
        m_app->on_emit([this, queue](std::string_view event, const nlohmann::ordered_json&) {
            if (event != pin_request_event)
                return;
            std::optional<std::string> answer;
            {
                std::lock_guard lock(queue->first);
                if (!queue->second.empty()) {
                    answer = std::move(queue->second.front());
                    queue->second.pop_front();
                }
            }
            auto ignore = [](shell::InvokeReply) {};
            if (!answer || *answer == "cancel") {
                shell::InvokeMessage m(nlohmann::ordered_json::object(), m_app, ignore);
                (void)plugin_invoke_handler(*m_plugin, "cancel_pin_request", m);
            } else {
                shell::InvokeMessage m(nlohmann::ordered_json{{"pin", *answer}}, m_app, ignore);
                (void)plugin_invoke_handler(*m_plugin, "submit_pin", m);
            }
        });
    }

private:
    std::shared_ptr<RecordingApp> m_app;
    std::unique_ptr<VellumPlugin> m_plugin;
};

} // namespace vellum::plugin::testing
