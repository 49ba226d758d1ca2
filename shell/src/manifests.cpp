/*
 * Builds the permission manifests of the shell's built-in modules and of its log, dialog and
 * opener plug-ins, each through make_command_manifest, which turns a command list into allow- and
 * deny- permissions plus a "default" set. builtin_manifests walks a fixed module table. It then
 * places a "core" manifest first, whose default set holds one "<module>:default" reference per
 * module, so resolving "core:default" reaches every module's default commands. opener_manifest
 * adds a scope-only permission so that its default set also grants URL patterns.
 */
#include "manifests.h"

#include <string>

namespace vellum::shell {

namespace {

// A module's commands: those its "default" set allows first, then the others, in the order of
// the manifest's permissions.
struct BuiltinModule {
    // Used both as the manifest's plugin name and as the prefix of the "<name>:default" reference
    // placed in core's set.
    const char* name;
    // Commands that enter the default set; they also come first among the manifest's permissions.
    std::vector<std::string> defaults;
    // Commands that get allow- and deny- permissions but stay out of the default set, so a
    // capability must name them, e.g. "app:allow-app-show".
    std::vector<std::string> others;
};

// Rebuilt on each call; builtin_manifests calls it once and iterates the returned temporary.
std::vector<BuiltinModule> builtin_modules()
{
    // clang-format off
    return {
        {"app", {"version", "name", "shell_version", "identifier", "bundle_type", "default_window_icon",
                 "register_listener", "remove_listener"},
                {"app_show", "app_hide", "set_app_theme"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
        {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                  "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                  "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                  "is_checked", "set_checked", "set_icon"},
                 {}},
        {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                  "is_absolute"},
                 {}},
        {"resources", {"close"}, {}},
        {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                  "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
                  "set_icon_with_as_template"},
                 {}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
                    {"create_webview", "webview_close", "set_webview_zoom"}},
        {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                    "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                    "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                    "cursor_position", "theme", "is_always_on_top", "label", "is_skip_taskbar",
                    "internal_toggle_maximize"},
                   {"create", "close", "destroy", "set_title", "set_size", "set_position", "minimize",
                    "maximize"}},
    };
    // clang-format on
}

} // namespace

std::vector<PermissionManifest> builtin_manifests()
{
    std::vector<PermissionManifest> out;
    // Starts with no permissions of its own and an empty default set, which the loop fills.
    PermissionManifest core{"core", {}, {{"default", "Default core permissions of the shell.", {}}}};
    for (auto& module : builtin_modules()) {
        std::vector<std::string> commands = module.defaults;
        // Defaults then others, so for "app" the permissions run allow-version, deny-version, and
        // so on, and end with allow-set-app-theme, deny-set-app-theme.
        commands.insert(commands.end(), module.others.begin(), module.others.end());
        out.push_back(make_command_manifest(module.name, commands, module.defaults));
        // front() is the only set created above; e.g. the "window" module adds "window:default".
        core.sets.front().permissions.push_back(std::string(module.name) + ":default");
    }
    // Core is built last but moved to the front, so index 0 is core and the modules follow in
    // table order.
    out.insert(out.begin(), std::move(core));
    return out;
}

PermissionManifest log_manifest()
{
    return make_command_manifest("log", {"log"}, {"log"});
}

PermissionManifest dialog_manifest()
{
    // Every command is also a default, so "dialog:default" allows all five.
    return make_command_manifest("dialog", {"open", "save", "message", "ask", "confirm"},
                                 {"open", "save", "message", "ask", "confirm"});
}

PermissionManifest opener_manifest()
{
    // "open_path" gets allow- and deny- permissions but is left out of the default set.
    auto m = make_command_manifest("opener", {"open_url", "open_path", "reveal_item_in_dir"},
                                   {"open_url", "reveal_item_in_dir"});
    // Allows and denies no command: only the four URL patterns, which Resolver::grant stores as
    // scopes of "opener"; e.g. "tel:123" matches "tel:*".
    m.permissions.push_back({"allow-default-urls", {}, {}, {"mailto:*", "tel:*", "http://*", "https://*"}});
    // Puts the scope into "opener:default", so a capability naming that set lets open_url reach
    // these schemes.
    m.sets.front().permissions.push_back("allow-default-urls");
    return m;
}

} // namespace vellum::shell
