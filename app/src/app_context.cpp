#include "app_context.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "manifests.h"

namespace vellum::app {

const std::vector<std::string>& vellum_commands()
{
    static const std::vector<std::string> commands{
        "list_readers",       "read_eid_identity",     "request_certificate",     "resume_certificate_request",
        "renew_certificate",  "revoke_certificate",    "certificate_status",      "list_certificates",
        "inspect_keystore",   "list_pending_requests", "discard_pending_request", "activate_etk",
        "complete_etk",       "submit_pin",            "cancel_pin_request",
    };
    return commands;
}

shell::PermissionManifest vellum_manifest()
{
    // The default set keeps its own order, which is not the command table's.
    return shell::make_command_manifest(
        "vellum", vellum_commands(),
        {"list_readers", "read_eid_identity", "request_certificate", "renew_certificate", "revoke_certificate",
         "resume_certificate_request", "list_pending_requests", "discard_pending_request", "activate_etk",
         "list_certificates", "inspect_keystore", "complete_etk", "certificate_status", "submit_pin",
         "cancel_pin_request"});
}

shell::Capability main_capability()
{
    return {"default", {"main"}, {"core:default", "log:default", "dialog:allow-open", "opener:default", "vellum:default"}};
}

namespace {

// 32 x 32 RGBA: a rounded badge in the page's accent colour with a light check mark.
std::vector<std::uint8_t> window_icon()
{
    constexpr int size = 32;
    std::vector<std::uint8_t> pixels(size * size * 4, 0);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const int dx = x * 2 - (size - 1), dy = y * 2 - (size - 1);
            if (dx * dx + dy * dy > (size - 1) * (size - 1))
                continue;
            auto* p = &pixels[static_cast<std::size_t>((y * size + x) * 4)];
            const bool mark = (y == x / 2 + 14 && x >= 8 && x < 14) || (y == 28 - x * 2 / 3 && x >= 13 && x < 25);
            p[0] = mark ? 0xff : 0x1f;
            p[1] = mark ? 0xff : 0x5f;
            p[2] = mark ? 0xff : 0x9f;
            p[3] = 0xff;
        }
    }
    return pixels;
}

} // namespace

shell::Context app_context(const shell::AssetTable& assets)
{
    shell::Context context;
    context.identity = {product_name, app_version, app_identifier};
    context.window = {"main", "index.html", "Certificats eHealth — Orvalis", 980, 800, 720, 560};
    context.assets = assets;
    context.manifests = shell::core_manifests();
    context.manifests.push_back(shell::log_manifest());
    context.manifests.push_back(shell::dialog_manifest());
    context.manifests.push_back(shell::opener_manifest());
    context.manifests.push_back(vellum_manifest());
    if (auto error = shell::resolve_permitted_set(context.manifests, {main_capability()}, context.permitted)) {
        fmt::print(stderr, "the application's permissions do not resolve: {}\n", *error);
        std::abort();
    }
    context.window_icon_rgba = window_icon();
    context.icon_size = 32;
    return context;
}

} // namespace vellum::app
