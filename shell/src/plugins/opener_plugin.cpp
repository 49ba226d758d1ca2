/*
 * Implements the two commands of the "opener" plug-in through GLib and GIO. reveal_item_in_dir
 * canonicalises each given path, percent-encodes it with file_uri and asks a file manager over the
 * session D-Bus to show the items. When that call fails, it launches the default handler on each
 * item's parent folder instead. open_url checks the URL against the "opener" scope of the
 * PermittedSet in the app's state before handing it to GIO's default launcher. Each path through
 * both commands resolves or rejects the message once.
 */
#include "plugins/opener_plugin.h"

#include <fmt/core.h>
#include <gio/gio.h>

#include <memory>
#include <thread>

#include "common/free_with.h"
#include "logger.h"
#include "permissions.h"
#include "shell_error.h"

namespace vellum::shell {

namespace {

constexpr std::string_view log_target = "vellum_shell::opener";

using GErrorPtr = std::unique_ptr<GError, common::FreeWith<g_error_free>>;
using GDBusConnectionPtr = std::unique_ptr<GDBusConnection, common::FreeWith<g_object_unref>>;
using GVariantPtr = std::unique_ptr<GVariant, common::FreeWith<g_variant_unref>>;

// The failure of a GLib call with the GError it set (which it frees).
std::unexpected<ShellError> glib_failure(GError* error)
{
    // Takes ownership so the GError is freed on return; a null error gives "unknown error".
    const GErrorPtr owned(error);
    return std::unexpected(ShellError(owned && owned->message ? owned->message : "unknown error"));
}

ShellResult<void> show_items(const std::vector<std::string>& uris)
{
    GError* error = nullptr;
    // The file-manager interface is called on the user's session bus.
    const GDBusConnectionPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus)
        return glib_failure(error);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& uri : uris)
        g_variant_builder_add(&items, "s", uri.c_str());
    // Arguments are the URI array and an empty startup id; the call waits at most 5000 ms for a
    // reply.
    const GVariantPtr result(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    if (!result)
        return glib_failure(error);
    return {};
}

ShellResult<void> launch_uri(const std::string& uri)
{
    GError* error = nullptr;
    // Launches whatever handler the desktop registers as the default for the URI.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return glib_failure(error);
    return {};
}

// Its rejection texts are fixed: the page shows them, stored logs hold them (docs/architecture.md, Fixed texts).
void reveal(InvokeMessage message)
{
    const auto& args = message.args();
    // Non-object args, or args without "paths", yield a null value and fall into the rejection
    // below, as does an empty list.
    const auto paths = args.is_object() ? args.value("paths", nlohmann::ordered_json()) : nlohmann::ordered_json();
    if (!paths.is_array() || paths.empty()) {
        message.reject("invalid args `paths` for command `reveal_item_in_dir`: expected a list of paths");
        return;
    }
    std::vector<std::filesystem::path> files;
    // One non-text entry rejects the whole call before anything is shown.
    for (const auto& p : paths) {
        if (!p.is_string()) {
            message.reject("invalid args `paths` for command `reveal_item_in_dir`: expected a list of paths");
            return;
        }
        std::error_code ec;
        // canonical fails for a path that does not exist and resolves symlinks, so the file
        // manager receives the real location.
        auto absolute = std::filesystem::canonical(p.get<std::string>(), ec);
        if (ec) {
            message.reject(fmt::format("cannot reveal {}: {}", p.get<std::string>(), ec.message()));
            return;
        }
        files.push_back(std::move(absolute));
    }
    std::vector<std::string> uris;
    uris.reserve(files.size());
    for (const auto& f : files)
        uris.push_back(file_uri(f));

    // All items go in one ShowItems call.
    const auto shown = show_items(uris);
    if (shown) {
        message.resolve(nullptr);
        return;
    }
    log(LogLevel::info, log_target,
        fmt::format("no file manager shows items ({}); opening the folder", shown.error().text()));
    // The fallback opens one folder per file, so two files in one folder open it twice; the first
    // failure rejects, but folders already opened stay open.
    for (const auto& f : files) {
        if (const auto opened = launch_uri(file_uri(f.parent_path())); !opened) {
            message.reject(fmt::format("cannot open the folder of {}: {}", f.string(), opened.error().text()));
            return;
        }
    }
    message.resolve(nullptr);
}

void open_url(InvokeMessage& message)
{
    const auto& args = message.args();
    const auto url = args.is_object() ? args.value("url", nlohmann::ordered_json()) : nlohmann::ordered_json();
    if (!url.is_string()) {
        message.reject("invalid args `url` for command `open_url`: expected a text");
        return;
    }
    // A "with" key set to anything but null is refused, even when the URL is in scope.
    if (args.contains("with") && !args["with"].is_null()) {
        message.reject("opening a URL with a named program is not allowed");
        return;
    }
    // Without an app, or without a PermittedSet in its state, every URL is refused.
    const auto permitted = message.app() ? message.app()->state().get<const PermittedSet>() : nullptr;
    const auto text = url.get<std::string>();
    if (!permitted || !permitted->scope_allows("opener", text)) {
        message.reject(fmt::format("{} is not allowed by the opener's URL scope", text));
        return;
    }
    if (const auto opened = launch_uri(text); !opened) {
        message.reject(fmt::format("cannot open {}: {}", text, opened.error().text()));
        return;
    }
    message.resolve(nullptr);
}

} // namespace

std::string file_uri(const std::filesystem::path& path)
{
    std::string uri = "file://";
    for (unsigned char c : path.string()) {
        // '/' is kept so path separators survive unencoded.
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (unreserved)
            uri.push_back(static_cast<char>(c));
        else
            uri += fmt::format("%{:02X}", c);
    }
    return uri;
}

Plugin make_opener_plugin()
{
    Plugin plugin;
    plugin.name = "opener";
    plugin.invoke = [](std::string_view command, InvokeMessage& message) {
        // reveal takes the message by value, so after the move the detached thread owns and
        // answers it, and the caller must not touch message again.
        if (command == "reveal_item_in_dir") {
            // The session bus call may wait for a file manager to start: never on the caller's thread.
            std::thread(reveal, std::move(message)).detach();
            return true;
        }
        if (command == "open_url") {
            open_url(message);
            return true;
        }
        // Returning false marks any other command as not handled here.
        return false;
    };
    return plugin;
}

} // namespace vellum::shell
