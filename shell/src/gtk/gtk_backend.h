#pragma once

#include <functional>
#include <memory>

#include "app_origin.h"
#include "application.h"

namespace vellum::shell::gtk {

struct Options {
    // Lets WebKitWebDriver drive the window (tests only): automation is allowed, the view is
    // controlled by automation and is what a new automation session gets.
    bool automation = false;
    // Measurements only: called once when the page has painted its first frame (two animation
    // frames after the document started).
    std::function<void()> on_first_paint;
};

// The GTK 3 + WebKitGTK back end: one window with one web view showing the page from the
// scheme "app://localhost", calls through the script message handler "vellum", events through
// window.__VELLUM_BRIDGE__.__deliver.
[[nodiscard]] std::unique_ptr<Backend> make_backend(Options options = {});

using shell::app_origin;
using shell::is_app_uri;

} // namespace vellum::shell::gtk
