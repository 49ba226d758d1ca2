#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "base/pin_channel.h"
#include "base/runtime.h"
#include "eid/pcsc_api.h"
#include "flow/request.h"
#include "invoke_message.h"
#include "shell_plugin.h"

namespace vellum::plugin {

inline constexpr std::string_view plugin_name = "vellum";

struct PluginOptions {
    // The From header of the client identity; the application gives none.
    std::optional<std::string> from;
    // How PIN requests wait; tests replace the real 120 s wait.
    PinWait pin_wait = wait_for_pin;
    // How the certificate fetch pauses between attempts; tests record the pauses instead.
    core::flow::Pause fetch_pause = core::flow::sleep_pause;
    // Where card access goes; tests put a simulated reader here.
    core::eid::CardPlatform card_platform = core::eid::pcsc_lite_platform();
    // Worker threads of the run time (0: one per hardware thread).
    std::size_t workers = 0;
};

// The plug-in object: its options and the run time its command tasks run on. Destroying it
// waits for the commands still running.
class VellumPlugin {
public:
    explicit VellumPlugin(PluginOptions options) : m_options(std::move(options)), m_runtime(m_options.workers) {}

    [[nodiscard]] const PluginOptions& options() const noexcept { return m_options; }
    [[nodiscard]] Runtime& runtime() noexcept { return m_runtime; }

private:
    PluginOptions m_options;
    Runtime m_runtime;
};

// "Orvalis Tavrin", "0.1.1" -> "Orvalis-Tavrin/0.1.1 vellum-core/0.1.0": blanks of the
// product name become "-", then "/", the version, a blank and the core's own agent.
[[nodiscard]] std::string user_agent_for(std::string_view product_name, std::string_view version);

// Registers an empty PinState as managed state (an existing one stays) and stores the client
// identity built from the application's product name and version (a stored one stays).
// Cannot fail.
void plugin_setup(shell::AppHandle& app, const std::optional<std::string>& from);

// Matches the command name and runs the command. submit_pin and cancel_pin_request are
// answered before it returns; every other command's task is started on the run time and
// answers later through the message, which this call then owns. False only for an unknown
// name (the message is left to the shell).
bool plugin_invoke_handler(VellumPlugin& plugin, std::string_view command, shell::InvokeMessage& message);

namespace detail {
// Runs f; an exception escaping it answers the message with a task error instead.
void guarded_call(shell::InvokeMessage& message, std::uint64_t task_id, const std::function<void()>& f) noexcept;
} // namespace detail

// The plug-in "vellum" as the shell registers it.
[[nodiscard]] shell::Plugin make_vellum_plugin(std::optional<std::string> from = std::nullopt);
[[nodiscard]] shell::Plugin make_vellum_plugin_with(PluginOptions options);

} // namespace vellum::plugin
