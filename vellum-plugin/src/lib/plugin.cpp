/*
 * Routes the page's calls to the plug-in's commands. plugin_invoke_handler matches the command
 * name and runs submit_pin and cancel_pin_request synchronously on the caller's thread. For every
 * other command it moves the message into shared ownership and spawns a task on the runtime. That
 * task, run_command_task, follows the command's LongCommand entry: it fetches the managed PinState
 * when needed, decodes the arguments, wipes secret keys from the call's JSON, reads the named
 * file, runs an optional prepare step, and then runs the body inline or on the blocking pool. Each
 * path runs inside detail::guarded_call so an escaping exception still answers the page.
 */
#include "lib/plugin.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "commands/commands.h"
#include "lib/args.h"
#include "lib/command_table.h"
#include "lib/files.h"
#include "ra/client_identity.h"

namespace vellum::plugin {

namespace {

using json = nlohmann::ordered_json;
using shell::InvokeMessage;
using shell::InvokeReply;

// Turns an InvokeReply into a resolve or a reject on the message, moving the value out.
void deliver(InvokeMessage& message, InvokeReply reply)
{
    if (reply.ok)
        message.resolve(std::move(reply.value));
    else
        message.reject(std::move(reply.value));
}

// Shared by all calls. fetch_add gives each call a distinct id, starting at 1, even when calls
// arrive on several threads.
std::atomic<std::uint64_t> next_task_id{1};

// The copies of secrets that the call's JSON holds are wiped once decoded, whatever their type.
void wipe_argument(InvokeMessage& message, std::string_view key)
{
    // Edits the message's own arguments. Arguments that are not an object have no keys, so there
    // is nothing to wipe.
    auto& args = message.mutable_args();
    if (!args.is_object())
        return;
    // A missing key leaves nothing to wipe. Otherwise the value is wiped whatever its JSON type,
    // so an integer or an array sent as a secret is cleared too.
    if (auto it = args.find(key); it != args.end())
        shell::wipe_json(*it);
}

// The shell injects the managed PinState; the page never sends it.
Decoded<std::shared_ptr<PinState>> pin_state_of(const InvokeMessage& message, std::string_view command)
{
    // Returns the PinState that plugin_setup registered. If there is none, the text names the
    // command, and callers wrap it with invalid_args_text under the field `state`.
    if (auto state = message.app()->state().get<PinState>())
        return state;
    return std::unexpected(fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
        command));
}

// --- long commands -------------------------------------------------------------------------

using Decode = ArgResult (*)(const ArgReader&, CommandContext&);
using Body = InvokeReply (*)(CommandContext&);
using Prepare = std::optional<InvokeReply> (*)(CommandContext&);

// The dispatch entry run_command_task follows for one command. It says how to decode, which body
// to run, which keys to wipe, whether PinState is fetched first, whether the body goes to the
// blocking pool, and which prepare step may answer early.
struct LongCommand {
    Decode decode;
    Body body;
    // Argument keys holding secrets, wiped from the call's JSON after decoding.
    std::array<std::string_view, 2> secret_keys;
    // When true, the managed PinState is fetched before decoding, and a missing state rejects the
    // call.
    bool needs_state = false;
    // When false, the body runs directly on the command task instead of through spawn_blocking.
    bool blocking = true;
    // When set, this runs after the file is read; a reply it returns is delivered and the body is
    // skipped.
    Prepare prepare = nullptr;
};

// The same early-return decoding as the command table's macro: the first failing key ends the
// decoder, and ctx.args is never assigned.
#define VELLUM_ARG(field, expr)                                                                                        \
    do {                                                                                                               \
        auto vellum_arg_ = (expr);                                                                                     \
        if (!vellum_arg_)                                                                                              \
            return std::unexpected(std::move(vellum_arg_.error()));                                                    \
        field = std::move(*vellum_arg_);                                                                               \
    } while (false)

// Commands without arguments still set ctx.args, so file_to_read sees NoArgs and reads no file.
ArgResult decode_none(const ArgReader&, CommandContext& ctx)
{
    ctx.args = NoArgs{};
    return {};
}

ArgResult decode_request(const ArgReader& r, CommandContext& ctx)
{
    // Keys are read in the order contact, environment, p12Password, so the first missing or wrong
    // key names the rejection.
    RequestCertificateArgs a;
    VELLUM_ARG(a.contact, r.contact("contact"));
    VELLUM_ARG(a.environment, r.environment("environment"));
    VELLUM_ARG(a.p12_password, r.secret("p12Password"));
    ctx.args = std::move(a);
    return {};
}

ArgResult decode_resume(const ArgReader& r, CommandContext& ctx)
{
    ResumeCertificateRequestArgs a;
    VELLUM_ARG(a.keystore_path, r.text("keystorePath"));
    VELLUM_ARG(a.p12_password, r.secret("p12Password"));
    ctx.args = std::move(a);
    return {};
}

ArgResult decode_renew(const ArgReader& r, CommandContext& ctx)
{
    RenewCertificateArgs a;
    VELLUM_ARG(a.old_p12_path, r.text("oldP12Path"));
    VELLUM_ARG(a.old_p12_password, r.secret("oldP12Password"));
    VELLUM_ARG(a.contact, r.contact("contact"));
    VELLUM_ARG(a.environment, r.environment("environment"));
    VELLUM_ARG(a.p12_password, r.secret("p12Password"));
    ctx.args = std::move(a);
    return {};
}

ArgResult decode_revoke(const ArgReader& r, CommandContext& ctx)
{
    RevokeCertificateArgs a{};
    VELLUM_ARG(a.public_key_identifier, r.text("publicKeyIdentifier"));
    VELLUM_ARG(a.reason, r.revocation_reason("reason"));
    VELLUM_ARG(a.environment, r.environment("environment"));
    ctx.args = std::move(a);
    return {};
}

// Shared by certificate_status and activate_etk, whose argument structs have the same three
// members.
template <class Args>
ArgResult decode_path_password_environment(const ArgReader& r, CommandContext& ctx)
{
    Args a{};
    VELLUM_ARG(a.p12_path, r.text("p12Path"));
    VELLUM_ARG(a.p12_password, r.secret("p12Password"));
    VELLUM_ARG(a.environment, r.environment("environment"));
    ctx.args = std::move(a);
    return {};
}

ArgResult decode_list_certificates(const ArgReader& r, CommandContext& ctx)
{
    ListCertificatesArgs a{};
    VELLUM_ARG(a.environment, r.environment("environment"));
    ctx.args = a;
    return {};
}

// Shared by inspect_keystore and complete_etk.
template <class Args>
ArgResult decode_keystore_password(const ArgReader& r, CommandContext& ctx)
{
    Args a;
    VELLUM_ARG(a.keystore_path, r.text("keystorePath"));
    VELLUM_ARG(a.p12_password, r.secret("p12Password"));
    ctx.args = std::move(a);
    return {};
}

ArgResult decode_discard(const ArgReader& r, CommandContext& ctx)
{
    DiscardPendingRequestArgs a;
    VELLUM_ARG(a.keystore_path, r.text("keystorePath"));
    ctx.args = std::move(a);
    return {};
}

#undef VELLUM_ARG

// The path of the file the command's task reads, or null.
const std::string* file_to_read(const CommandArgs& args)
{
    // Visits the decoded variant and returns a pointer into ctx.args itself, so it stays valid
    // while the context lives. For example, RenewCertificateArgs yields old_p12_path. Argument
    // types not listed yield null, so no file is read.
    return std::visit(
        []<class T>(const T& a) -> const std::string* {
            if constexpr (std::is_same_v<T, ResumeCertificateRequestArgs> || std::is_same_v<T, InspectKeystoreArgs> ||
                          std::is_same_v<T, CompleteEtkArgs>)
                return &a.keystore_path;
            else if constexpr (std::is_same_v<T, RenewCertificateArgs>)
                return &a.old_p12_path;
            else if constexpr (std::is_same_v<T, CertificateStatusArgs> || std::is_same_v<T, ActivateEtkArgs>)
                return &a.p12_path;
            else
                return nullptr;
        },
        args);
}

// Maps each task-run command to a function-local static entry that is built once. The two PIN
// commands return null because the handler runs them before this lookup. The braces list, in
// order, decode, body, secret keys, needs_state, blocking and prepare.
const LongCommand* long_command(Command c)
{
    static const LongCommand list_readers{decode_none, commands::list_readers, {}};
    static const LongCommand read_eid_identity{decode_none, commands::read_eid_identity, {}};
    static const LongCommand request_certificate{decode_request, commands::request_certificate, {"p12Password"}, true};
    // Needs no PinState and runs a blocking body. prepare_resume_certificate_request may answer
    // before the body runs.
    static const LongCommand resume{decode_resume, commands::resume_certificate_request, {"p12Password"}, false, true,
                                    commands::prepare_resume_certificate_request};
    static const LongCommand renew{
        decode_renew, commands::renew_certificate, {"oldP12Password", "p12Password"}, true};
    static const LongCommand revoke{decode_revoke, commands::revoke_certificate, {}, true};
    static const LongCommand status{decode_path_password_environment<CertificateStatusArgs>,
                                    commands::certificate_status, {"p12Password"}};
    static const LongCommand list_certificates{decode_list_certificates, commands::list_certificates, {}, true};
    static const LongCommand inspect{decode_keystore_password<InspectKeystoreArgs>, commands::inspect_keystore,
                                     {"p12Password"}};
    static const LongCommand list_pending{decode_none, commands::list_pending_requests, {}};
    // Runs its body directly on the command task, not on the blocking pool.
    static const LongCommand discard{decode_discard, commands::discard_pending_request, {}, false, false};
    static const LongCommand activate{decode_path_password_environment<ActivateEtkArgs>, commands::activate_etk,
                                      {"p12Password"}};
    static const LongCommand complete{decode_keystore_password<CompleteEtkArgs>, commands::complete_etk,
                                      {"p12Password"}};
    switch (c) {
    case Command::list_readers: return &list_readers;
    case Command::read_eid_identity: return &read_eid_identity;
    case Command::request_certificate: return &request_certificate;
    case Command::resume_certificate_request: return &resume;
    case Command::renew_certificate: return &renew;
    case Command::revoke_certificate: return &revoke;
    case Command::certificate_status: return &status;
    case Command::list_certificates: return &list_certificates;
    case Command::inspect_keystore: return &inspect;
    case Command::list_pending_requests: return &list_pending;
    case Command::discard_pending_request: return &discard;
    case Command::activate_etk: return &activate;
    case Command::complete_etk: return &complete;
    case Command::submit_pin:
    case Command::cancel_pin_request: break;
    }
    return nullptr;
}

// The command task: decode, read the file, then hand the body to the blocking pool.
void run_command_task(VellumPlugin& plugin, Command command, const LongCommand& spec,
                      const std::shared_ptr<InvokeMessage>& message, std::uint64_t task_id)
{
    // The context is shared so the blocking job can outlive this function's frame.
    auto ctx = std::make_shared<CommandContext>();
    ctx->command = std::string(command_name(command));
    ctx->app = message->app();
    ctx->pin_wait = plugin.options().pin_wait;

    // PinState is fetched before decoding, so a missing state rejects the call even when the
    // arguments are also wrong.
    if (spec.needs_state) {
        auto state = pin_state_of(*message, ctx->command);
        if (!state) {
            message->reject(invalid_args_text("state", ctx->command, state.error()));
            return;
        }
        ctx->pin_state = std::move(*state);
    }
    // The repeated keys let the reader report duplicate fields that the parsed JSON has already
    // merged into one.
    const ArgReader reader(ctx->command, message->args(), &message->repeated_keys());
    auto decoded = spec.decode(reader, *ctx);
    // Wiping runs whether or not decoding succeeded, so a secret of the wrong type is cleared too.
    // Empty slots of the two-entry array are skipped.
    for (auto key : spec.secret_keys)
        if (!key.empty())
            wipe_argument(*message, key);
    // A decoding error is already the full invalid-args text, so it is rejected as a plain string,
    // unlike the error_reply used for later failures.
    if (!decoded) {
        message->reject(std::move(decoded.error()));
        return;
    }

    // The file is read on this task before any body runs; a read failure becomes an io error
    // reply.
    if (const auto* path = file_to_read(ctx->args)) {
        auto bytes = read_whole_file(*path);
        if (!bytes) {
            deliver(*message, error_reply(bytes.error()));
            return;
        }
        ctx->file = std::move(*bytes);
    }
    if (spec.prepare)
        if (auto reply = spec.prepare(*ctx)) {
            deliver(*message, std::move(*reply));
            return;
        }
    if (!spec.blocking) {
        deliver(*message, spec.body(*ctx));
        return;
    }

    // The closure holds shared copies of the message and the context, which keeps them alive until
    // the body finishes on the pool. Its exception guard reports with the same task id.
    auto failure = plugin.runtime().spawn_blocking([message, ctx, body = spec.body, task_id] {
        detail::guarded_call(*message, task_id, [&] { deliver(*message, body(*ctx)); });
    });
    // A non-empty text means the job was not spawned, so the call is answered with a task error
    // rather than left without a reply.
    if (!failure.empty())
        deliver(*message, error_reply(PluginError::task(failure)));
}

// --- the two synchronous commands ------------------------------------------------------------

void run_submit_pin(InvokeMessage& message)
{
    constexpr std::string_view name = "submit_pin";
    auto state = pin_state_of(message, name);
    if (!state) {
        message.reject(invalid_args_text("state", name, state.error()));
        return;
    }
    const ArgReader reader(name, message.args(), &message.repeated_keys());
    auto pin = reader.secret("pin");
    // The PIN is wiped from the call's JSON before the decode result is checked, so a PIN of the
    // wrong type does not stay in the message.
    wipe_argument(message, "pin");
    if (!pin) {
        message.reject(std::move(pin.error()));
        return;
    }
    // The unit result of submit_pin becomes a resolve, or an error reply on failure.
    deliver(message, resolve_unit_reply(submit_pin(**state, std::move(*pin))));
}

void run_cancel_pin_request(InvokeMessage& message)
{
    constexpr std::string_view name = "cancel_pin_request";
    auto state = pin_state_of(message, name);
    if (!state) {
        message.reject(invalid_args_text("state", name, state.error()));
        return;
    }
    // Cancelling returns nothing to check, so the call always resolves with a unit reply.
    cancel_pin_request(**state);
    deliver(message, resolve_unit_reply({}));
}

} // namespace

// The dispatcher's one catch-all: an exception that escapes a command (a bug, or memory
// exhaustion) still answers the page, as a failed background task.
void detail::guarded_call(InvokeMessage& message, std::uint64_t task_id, const std::function<void()>& f) noexcept
{
    // A normal return delivers nothing here; f must answer the message itself.
    try {
        f();
        return;
    } catch (const std::exception& e) {
        // Delivering may itself throw, from formatting or from the reply callback. The nested
        // catch stops that from leaving a noexcept function, which would call std::terminate.
        try {
            deliver(message,
                    error_reply(PluginError::task(fmt::format("task {} panicked with message \"{}\"", task_id, e.what()))));
        } catch (...) {
        }
    } catch (...) {
        // A non-standard exception has no message text, so only the task id is reported.
        try {
            deliver(message, error_reply(PluginError::task(fmt::format("task {} panicked", task_id))));
        } catch (...) {
        }
    }
}

std::string user_agent_for(std::string_view product_name, std::string_view version)
{
    // Spaces become hyphens so the product name stays one token in the user agent. For example,
    // `My App` becomes `My-App`, followed by the version and the default client user agent.
    std::string product(product_name);
    std::replace(product.begin(), product.end(), ' ', '-');
    return fmt::format("{}/{} {}", product, version, core::ra::default_client_identity().user_agent);
}

// Run from the shell's setup hook. It registers the PinState that the PIN commands look up, and
// the client identity carrying the user agent and the optional `from`. Both results are ignored.
void plugin_setup(shell::AppHandle& app, const std::optional<std::string>& from)
{
    (void)app.state().manage(std::make_shared<PinState>());
    (void)core::ra::set_client_identity({user_agent_for(app.product_name(), app.version()), from});
}

bool plugin_invoke_handler(VellumPlugin& plugin, std::string_view command, InvokeMessage& message)
{
    // An unknown name returns false and leaves the message untouched.
    const auto matched = match_command(command);
    if (!matched)
        return false;
    // The id is taken before the split, so synchronous and task commands share one id sequence.
    const auto task_id = next_task_id.fetch_add(1);
    switch (*matched) {
    case Command::submit_pin:
        detail::guarded_call(message, task_id, [&] { run_submit_pin(message); });
        return true;
    case Command::cancel_pin_request:
        detail::guarded_call(message, task_id, [&] { run_cancel_pin_request(message); });
        return true;
    default:
        break;
    }
    // For task commands the message is moved into shared ownership before the handler returns, so
    // the caller's message is left moved-from. Wiping and the reply then happen on the owned copy.
    const LongCommand* spec = long_command(*matched);
    auto owned = std::make_shared<InvokeMessage>(std::move(message));
    // Captures the plugin by reference, so the plugin must outlive the task.
    // make_vellum_plugin_with keeps it in a shared_ptr held by the shell's callbacks.
    plugin.runtime().spawn([&plugin, c = *matched, spec, owned, task_id] {
        detail::guarded_call(*owned, task_id, [&] { run_command_task(plugin, c, *spec, owned, task_id); });
    });
    return true;
}

shell::Plugin make_vellum_plugin_with(PluginOptions options)
{
    // Held by both the setup closure and the invoke closure, so the options and the runtime live
    // as long as either closure.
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
    // Uses default options except for `from`.
    return make_vellum_plugin_with(PluginOptions{std::move(from)});
}

} // namespace vellum::plugin
