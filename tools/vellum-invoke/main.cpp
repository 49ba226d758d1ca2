// vellum-invoke: runs one command of the plug-in "vellum" as the page would, for development
// and tests.
//
//   vellum-invoke [--pin VALUE]... COMMAND [JSON-ARGS]
//
// The reply goes to stdout (exit 0); a rejection, the error record or the shell's text, goes to
// stdout too (exit 1). Every event goes to stderr as one JSON line {"event":NAME,"payload":...},
// and log records go to stderr in the application's log line format. Each --pin answers the
// next PIN request in order (the word "cancel" cancels it); a PIN request with no answer left
// is cancelled. JSON-ARGS beyond the limits of the page's call texts is rejected with the
// shell's text.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "base/args.h"
#include "base/pin_channel.h"
#include "bridge.h"
#include "dispatch/plugin.h"
#include "invoke_message.h"
#include "plugins/log_plugin.h"
#include "user_dirs.h"

namespace {

using json = nlohmann::ordered_json;
using vellum::shell::LogLevel;

// The application handle of this host: events and logs on stderr, PIN requests queued for the
// main thread, which answers them through the plug-in like the page.
class CliApp final : public vellum::shell::AppHandle {
public:
    void emit(std::string_view event, const json& payload) override
    {
        {
            std::lock_guard lock(m_out_mutex);
            std::cerr << fmt::format("{{\"event\":{},\"payload\":{}}}\n", json(std::string(event)).dump(),
                                     payload.dump())
                      << std::flush;
        }
        if (event == vellum::plugin::pin_request_event) {
            std::lock_guard lock(m_mutex);
            ++m_pin_requests;
            m_cv.notify_all();
        }
    }

    vellum::shell::ShellResult<std::filesystem::path> home_dir() const override
    {
        return vellum::shell::user_home_dir();
    }

    void log(LogLevel level, std::string_view target, std::string_view message) override
    {
        if (level > LogLevel::info)
            return;
        const auto line = vellum::shell::format_log_line(std::chrono::system_clock::now(), target, level, message);
        std::lock_guard lock(m_out_mutex);
        std::cerr << line << '\n' << std::flush;
    }

    std::string product_name() const override { return VELLUM_PRODUCT_NAME; }
    std::string version() const override { return VELLUM_VERSION; }

    void set_reply(vellum::shell::InvokeReply reply)
    {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(reply);
        m_cv.notify_all();
    }

    // Waits for the reply or a PIN request; true when a PIN request is to be answered.
    bool wait_for_event(std::optional<vellum::shell::InvokeReply>& reply)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_reply.has_value() || m_pin_requests > 0; });
        if (m_pin_requests > 0) {
            --m_pin_requests;
            return true;
        }
        reply = std::move(m_reply);
        return false;
    }

private:
    std::mutex m_out_mutex;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_pin_requests = 0;
    std::optional<vellum::shell::InvokeReply> m_reply;
};

int usage()
{
    std::cerr << "usage: vellum-invoke [--pin VALUE]... COMMAND [JSON-ARGS]\n";
    return 2;
}

void invoke_ignoring_reply(vellum::plugin::VellumPlugin& plugin, const std::shared_ptr<CliApp>& app,
                           std::string_view command, json args)
{
    vellum::shell::InvokeMessage message(std::move(args), app, [](vellum::shell::InvokeReply) {});
    (void)vellum::plugin::plugin_invoke_handler(plugin, command, message);
}

} // namespace

int main(int argc, char** argv)
{
    std::deque<std::string> pins;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--pin") {
            if (++i >= argc)
                return usage();
            pins.emplace_back(argv[i]);
        } else {
            positional.emplace_back(arg);
        }
    }
    if (positional.empty() || positional.size() > 2)
        return usage();
    const std::string& command = positional[0];
    const std::string text = positional.size() == 2 ? positional[1] : "{}";
    // The arguments stand inside the call as the page sends it, and keep to its limits.
    if (auto within = vellum::shell::check_call_limits(text, 1); !within) {
        std::cout << within.error().text() << '\n';
        return 1;
    }
    json args = json::parse(text, nullptr, false);
    if (args.is_discarded()) {
        std::cerr << "vellum-invoke: JSON-ARGS is not valid JSON\n";
        return 2;
    }

    auto app = std::make_shared<CliApp>();
    std::optional<vellum::shell::InvokeReply> reply;
    {
        vellum::plugin::VellumPlugin plugin(vellum::plugin::PluginOptions{});
        vellum::plugin::plugin_setup(*app, plugin.options().from);

        vellum::shell::InvokeMessage message(std::move(args), app,
                                             [app](vellum::shell::InvokeReply r) { app->set_reply(std::move(r)); });
        message.set_repeated_keys(vellum::plugin::repeated_argument_keys(text));
        if (!vellum::plugin::plugin_invoke_handler(plugin, command, message)) {
            std::cout << fmt::format("command plugin:vellum|{} not found", command) << '\n';
            return 1;
        }
        while (app->wait_for_event(reply)) {
            if (pins.empty() || pins.front() == "cancel") {
                invoke_ignoring_reply(plugin, app, "cancel_pin_request", json::object());
            } else {
                invoke_ignoring_reply(plugin, app, "submit_pin", json{{"pin", pins.front()}});
            }
            if (!pins.empty())
                pins.pop_front();
        }
    } // the plug-in's run time finishes here

    if (reply->ok) {
        std::cout << reply->value.dump() << '\n';
        return 0;
    }
    if (reply->value.is_string())
        std::cout << reply->value.get<std::string>() << '\n';
    else
        std::cout << reply->value.dump() << '\n';
    return 1;
}
