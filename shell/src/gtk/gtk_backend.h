#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_origin.h"
#include "application.h"

namespace vellum::shell::gtk {

struct Options {
    // Lets WebKitWebDriver drive the window (tests only): automation is allowed, the view is
    // controlled by automation and is what a new automation session gets.
    bool automation = false;
    // Measurements only (the start-up benchmark): when set, it is called on the main thread with
    // "window" once the window is mapped, "page-requested" when the web process first asks for
    // a page asset, and with every text that `milestone_script` posts to the script message
    // handler "vellumMilestone"; that script runs at the start of every top-frame document.
    std::function<void(std::string_view)> on_milestone;
    std::string milestone_script;
};

// The GTK 3 + WebKitGTK back end: one window with one web view showing the page from the
// scheme "app://localhost", calls through the script message handler "vellum", events through
// window.__VELLUM_BRIDGE__.__deliver.
[[nodiscard]] std::unique_ptr<Backend> make_backend(Options options = {});

using shell::app_origin;
using shell::is_app_uri;

} // namespace vellum::shell::gtk
