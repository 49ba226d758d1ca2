/*
 * Starts the application and runs it until its event loop ends. run_app turns the command line
 * into back-end options and hands them to run_app_with. run_app_with takes the plug-ins from
 * app_builder and builds the context on a pthread with an 8 MiB stack. It then builds the
 * application on the GTK back end, runs it and leaves with _Exit. Every start-up failure goes
 * through fail, which writes the message and exits with status 1.
 */
#include "lib/run_app.h"

#include <fmt/core.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "app_context.h"
#include "application.h"
#include "dispatch/plugin.h"
#include "gtk/dialog_plugin.h"
#include "gtk/gtk_backend.h"
#include "keystore/directory.h"
#include "page_assets.h"
#include "plugins/log_plugin.h"
#include "plugins/opener_plugin.h"

namespace vellum::app {

namespace {

// 8 * 1024 * 1024 = 8388608 bytes, the 8MiB of the failure message.
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

[[noreturn]] void fail(const std::string& message)
{
    std::fputs(message.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // _Exit skips destructors and atexit handlers and does not flush stdio, hence the explicit
    // flush of stderr.
    std::_Exit(1);
}

// Lives on the calling thread's stack; the worker fills context through a pointer, and the join
// makes that write visible before it is read.
struct ContextJob {
    const shell::AssetTable* assets;
    std::optional<shell::Context> context;
};

// The context is created on a thread with a large stack of its own; a std::thread cannot be
// given its stack size, so the thread is a pthread.
shell::Context create_context_on_thread(const shell::AssetTable& assets)
{
    ContextJob job{&assets, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, context_stack_size);
    pthread_t thread{};
    if (rc == 0) {
        rc = pthread_create(
            &thread, &attr,
            +[](void* data) -> void* {
                auto* j = static_cast<ContextJob*>(data);
                pthread_setname_np(pthread_self(), "app-context");
                // If resolution fails, app_context aborts the whole process from this thread.
                j->context = app_context(*j->assets);
                return nullptr;
            },
            &job);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0)
        fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
    // Guards against moving out of an empty optional.
    if (!job.context)
        fail("the application context was not created");
    return std::move(*job.context);
}

} // namespace

void run_app(int argc, char** argv)
{
    shell::gtk::Options options;
    for (int i = 1; i < argc; ++i) {
        // Only the exact "--automation" is recognised; any other argument is ignored.
        if (std::string_view(argv[i]) == "--automation")
            options.automation = true;
    }
    run_app_with(std::move(options));
}

shell::Builder app_builder()
{
    shell::Builder builder;
    builder.plugin(shell::make_log_plugin({
        .level = shell::LogLevel::info,
        .to_stdout = true,
        .file = shell::app_log_dir(app_identifier) / (std::string(product_name) + ".log"),
        .max_file_size = 40000,
    }));
    // Every keystore the plug-in writes lies in its keystore directory, hidden in many desktops'
    // file dialogs: they open there.
    builder.plugin(shell::gtk::make_dialog_plugin({.start_folder = plugin::keystore_dialog_folder}));
    builder.plugin(shell::make_opener_plugin());
    builder.plugin(plugin::make_vellum_plugin(std::nullopt));
    return builder;
}

void run_app_with(shell::gtk::Options options)
{
    auto builder = app_builder();
    // The builder and its plug-ins exist before the context is created.
    shell::Context context = create_context_on_thread(page_assets());

    auto app = builder.build(std::move(context), shell::gtk::make_backend(std::move(options)));
    if (!app)
        fail(fmt::format("error while running the application: {}", app.error().text()));
    (*app)->run();
    // _Exit does not flush stdio, and the log plug-in writes to stdout.
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace vellum::app
