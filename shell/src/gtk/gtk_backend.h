#pragma once

#include <functional>
#include <memory>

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

// The page's origin and the address of the configured page.
inline constexpr const char* app_origin = "app://localhost";

// True for URIs on the application's origin, and for the empty documents frames start with.
[[nodiscard]] bool is_app_uri(std::string_view uri) noexcept;

} // namespace vellum::shell::gtk
