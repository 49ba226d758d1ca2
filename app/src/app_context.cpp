/*
 * Builds the application's start-up configuration. It reads the command names of the plug-in
 * "vellum" once from its command table and builds a permission manifest over them. It also defines
 * the single capability granted to the window "main" and a context that gathers identity, window,
 * assets, every manifest and the resolved permitted set. app_context resolves the capability
 * against the manifests before returning, so the permitted set it carries comes from those same
 * manifests, and a set that does not resolve ends the process.
 */
#include "app_context.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "dispatch/command_table.h"
#include "manifests.h"
#include "window_icon.h"

namespace vellum::app {

const std::vector<std::string>& vellum_commands()
{
    // A function-local static is initialised once, on the first call, and later calls return the
    // same vector, so the names keep the command table's row order.
    static const std::vector<std::string> commands = [] {
        std::vector<std::string> names;
        for (const auto& row : plugin::command_table())
            names.emplace_back(row.name);
        return names;
    }();
    return commands;
}

shell::PermissionManifest vellum_manifest()
{
    // The default set keeps its own order, which is not the command table's.
    return shell::make_command_manifest("vellum", vellum_commands(),
                                        {"list_readers", "read_eid_identity", "request_certificate",
                                         "renew_certificate", "revoke_certificate", "resume_certificate_request",
                                         "list_pending_requests", "discard_pending_request", "activate_etk",
                                         "list_certificates", "inspect_keystore", "complete_etk", "certificate_status",
                                         "submit_pin", "cancel_pin_request"});
}

shell::Capability main_capability()
{
    // Each permission named here has its prefix in one manifest added in app_context, and "main"
    // is the window label that app_context gives its window.
    return {"default",
            {"main"},
            {"core:default", "log:default", "dialog:allow-open", "opener:default", "vellum:default"}};
}

shell::Context app_context(const shell::AssetTable& assets)
{
    shell::Context context;
    context.identity = {product_name, app_version, app_identifier};
    context.window = {"main", "index.html", "Certificats eHealth — Orvalis", 980, 800, 720, 560};
    context.assets = assets;
    // The four manifests pushed after the built-in ones back the "log:", "dialog:", "opener:" and
    // "vellum:" permissions of main_capability.
    context.manifests = shell::builtin_manifests();
    context.manifests.push_back(shell::log_manifest());
    context.manifests.push_back(shell::dialog_manifest());
    context.manifests.push_back(shell::opener_manifest());
    context.manifests.push_back(vellum_manifest());
    // Resolution needs the complete list of manifests, so it runs only after every push above.
    auto permitted = shell::resolve_permitted_set(context.manifests, {main_capability()});
    if (!permitted) {
        fmt::print(stderr, "the application's permissions do not resolve: {}\n", permitted.error().text());
        std::abort();
    }
    context.permitted = std::move(*permitted);
    // The icon bytes are copied into a vector owned by the context, with their size kept beside
    // them.
    context.window_icon_rgba.assign(window_icon_rgba().begin(), window_icon_rgba().end());
    context.icon_size = window_icon_size;
    return context;
}

} // namespace vellum::app
