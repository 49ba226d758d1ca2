#pragma once

#include "application.h"
#include "gtk/gtk_backend.h"

namespace vellum::app {

// The log, dialog, opener and vellum plug-ins, in this order, as the application registers
// them; the dialog opens in the keystore directory.
[[nodiscard]] shell::Builder app_builder();

// The process entry: registers the plug-ins of `app_builder`, creates the application context
// on a thread of its own with an 8 MiB stack, builds the application and runs its event loop
// until the window closes. Any failure of the start-up goes to standard error and ends the
// process.
//   --automation   lets WebKitWebDriver drive the window (tests only)
[[noreturn]] void run_app(int argc, char** argv);

// The same start-up with the back end's options given (the start-up benchmark's hook).
[[noreturn]] void run_app_with(shell::gtk::Options options);

} // namespace vellum::app
