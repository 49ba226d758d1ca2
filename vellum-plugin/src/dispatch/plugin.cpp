#include "dispatch/plugin.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "base/args.h"
#include "base/files.h"
#include "commands/commands.h"
#include "dispatch/command_table.h"
#include "ra/client_identity.h"

namespace vellum::plugin {

namespace {

using json = nlohmann::ordered_json;
using shell::InvokeMessage;
using shell::InvokeReply;

void deliver(InvokeMessage& message, InvokeReply reply)
{
    if (reply.ok)
        message.resolve(std::move(reply.value));
    else
        message.reject(std::move(reply.value));
}

std::atomic<std::uint64_t> next_task_id{1};

// The copies of secrets that the call's JSON holds are wiped once decoded, whatever their type.
void wipe_argument(InvokeMessage& message, std::string_view key)
{
    auto& args = message.mutable_args();
    if (!args.is_object())
        return;
    if (auto it = args.find(key); it != args.end())
        shell::wipe_json(*it);
}

// The shell injects the managed PinState; the page never sends it.
Decoded<std::shared_ptr<PinState>> pin_state_of(const InvokeMessage& message, std::string_view command)
{
    if (auto state = message.app()->state().get<PinState>())
        return state;
    return std::unexpected(fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
        command));
}

// Everything up to the body, in the order of checks every command shares: the PIN state,
// the arguments (the call's copies of secrets wiped at once, decoded or not), the file, the
// task's own step. A failure answers the message and gives none.
std::shared_ptr<CommandContext> prepare_call(VellumPlugin& plugin, const CommandRow& row, InvokeMessage& message)
{
    auto ctx = std::make_shared<CommandContext>();
    ctx->command = std::string(row.name);
    ctx->app = message.app();
    ctx->pin_wait = plugin.options().pin_wait;
    ctx->fetch_pause = plugin.options().fetch_pause;
    ctx->card_platform = plugin.options().card_platform;

    if (row.needs_pin_state) {
        auto state = pin_state_of(message, ctx->command);
        if (!state) {
            message.reject(invalid_args_text("state", ctx->command, state.error()));
            return nullptr;
        }
        ctx->pin_state = std::move(*state);
    }
    ArgResult decoded;
    {
        const ArgReader reader(ctx->command, message.args(), &message.repeated_keys());
        decoded = row.decode(reader, ctx->args);
    }
    for (auto key : row.secret_arguments)
        if (!key.empty())
            wipe_argument(message, key);
    if (!decoded) {
        message.reject(std::move(decoded.error()));
        return nullptr;
    }

    if (!row.file_argument.empty()) {
        // Decoded as text above, so a string is there.
        const auto& path = message.args().at(row.file_argument).get_ref<const std::string&>();
        auto bytes = read_whole_file(path);
        if (!bytes) {
            deliver(message, error_reply(bytes.error()));
            return nullptr;
        }
        ctx->file = std::move(*bytes);
    }
    if (row.task_step)
        if (auto stepped = row.task_step(*ctx); !stepped) {
            deliver(message, error_reply(stepped.error()));
            return nullptr;
        }
    return ctx;
}

// The command task: everything up to the body, then the body on the blocking pool.
void run_command_task(VellumPlugin& plugin, const CommandRow& row, const std::shared_ptr<InvokeMessage>& message,
                      std::uint64_t task_id)
{
    auto ctx = prepare_call(plugin, row, *message);
    if (!ctx)
        return;
    auto started = plugin.runtime().spawn_blocking([message, ctx, body = row.body, task_id] {
        detail::guarded_call(*message, task_id, [&] { deliver(*message, body(*ctx)); });
    });
    if (!started)
        deliver(*message, error_reply(started.error()));
}

} // namespace

// The dispatcher's one catch-all: an exception that escapes a command (a bug, or memory
// exhaustion) still answers the page, as a failed background task.
void detail::guarded_call(InvokeMessage& message, std::uint64_t task_id, const std::function<void()>& f) noexcept
{
    try {
        f();
        return;
    } catch (const std::exception& e) {
        try {
            deliver(message, error_reply(PluginError::task(
                                 fmt::format("task {} panicked with message \"{}\"", task_id, e.what()))));
        } catch (...) { // NOLINT(bugprone-empty-catch)
            // A reply that cannot be made is made by the message as it goes ("ended without a reply").
        }
    } catch (...) {
        try {
            deliver(message, error_reply(PluginError::task(fmt::format("task {} panicked", task_id))));
        } catch (...) { // NOLINT(bugprone-empty-catch)
            // Likewise.
        }
    }
}

std::string user_agent_for(std::string_view product_name, std::string_view version)
{
    std::string product(product_name);
    std::replace(product.begin(), product.end(), ' ', '-');
    return fmt::format("{}/{} {}", product, version, core::ra::default_client_identity().user_agent);
}

void plugin_setup(shell::AppHandle& app, const std::optional<std::string>& from)
{
    (void)app.state().manage(std::make_shared<PinState>());
    (void)core::ra::set_client_identity({user_agent_for(app.product_name(), app.version()), from});
}

bool plugin_invoke_handler(VellumPlugin& plugin, std::string_view command, InvokeMessage& message)
{
    const CommandRow* row = match_command(command);
    if (!row)
        return false;
    const auto task_id = next_task_id.fetch_add(1);
    if (row->runs_on == RunsOn::handler) {
        detail::guarded_call(message, task_id, [&] {
            if (auto ctx = prepare_call(plugin, *row, message))
                deliver(message, row->body(*ctx));
        });
        return true;
    }
    auto owned = std::make_shared<InvokeMessage>(std::move(message));
    auto started = plugin.runtime().spawn([&plugin, row, owned, task_id] {
        detail::guarded_call(*owned, task_id, [&] { run_command_task(plugin, *row, owned, task_id); });
    });
    if (!started)
        deliver(*owned, error_reply(started.error()));
    return true;
}

shell::Plugin make_vellum_plugin_with(PluginOptions options)
{
    auto plugin = std::make_shared<VellumPlugin>(std::move(options));
    shell::Plugin p;
    p.name = std::string(plugin_name);
    p.setup = [plugin](const std::shared_ptr<shell::AppHandle>& app) { plugin_setup(*app, plugin->options().from); };
    p.invoke = [plugin](std::string_view command, InvokeMessage& message) {
        return plugin_invoke_handler(*plugin, command, message);
    };
    return p;
}

shell::Plugin make_vellum_plugin(std::optional<std::string> from)
{
    return make_vellum_plugin_with(PluginOptions{std::move(from)});
}

} // namespace vellum::plugin
