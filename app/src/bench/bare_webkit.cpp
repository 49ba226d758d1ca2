// The reference of the start-up benchmark: a bare WebKitGTK program showing one static page
// from a custom scheme; reports the same milestones as the application. With "--app-policy" its
// web view paints as the application's does on this machine (see gtk/rendering.h); without, it
// keeps WebKit's defaults.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <utility>

#include "bench/milestones.h"
#include "gtk/rendering.h"

namespace {

constexpr const char* page = R"HTML(<!doctype html><html lang="fr"><head><meta charset="utf-8">
<title>Certificats eHealth — Orvalis</title></head><body><h1>Certificats eHealth — Orvalis</h1>
<p>Page statique de référence.</p>
</body></html>)HTML";

// Set by the first served request, so "page-requested" is printed once even if the scheme is asked
// for the page again.
bool requested = false;

void serve(WebKitURISchemeRequest* request, gpointer)
{
    if (!std::exchange(requested, true))
        vellum::bench::print_milestone("page-requested");
    // The stream reads straight from the string literal, which lives for the whole program, so no
    // destroy function is given; the length passed to finish is the same strlen.
    GInputStream* stream = g_memory_input_stream_new_from_data(page, static_cast<gssize>(std::strlen(page)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(page)),
                                     "text/html; charset=utf-8");
    g_object_unref(stream);
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start and only into the top frame, so the script's first
    // animation-frame callbacks are queued before the page's first frame.
    WebKitUserScript* probe = webkit_user_script_new(vellum::bench::milestone_script,
                                                     WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
    // The handler name must match both window.webkit.messageHandlers.vellumMilestone in the script
    // and the signal detail below, or no milestone arrives.
    webkit_user_content_manager_register_script_message_handler(content, "vellumMilestone");
    g_signal_connect(content, "script-message-received::vellumMilestone",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                         char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                         vellum::bench::print_milestone(text);
                         g_free(text);
                     }),
                     nullptr);
    WebKitSettings* settings = webkit_settings_new();
    // Only an exact "--app-policy" as the first argument switches the rendering policy; any other
    // argument keeps WebKit's defaults.
    if (argc > 1 && std::strcmp(argv[1], "--app-policy") == 0)
        vellum::shell::gtk::set_rendering_policy(settings);
    // The view takes its own reference to the settings, so the local reference is dropped right
    // after.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(settings);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 980, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Prints "window" on each map event; returning FALSE lets the event go on to other handlers.
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         vellum::bench::print_milestone("window");
                         return FALSE;
                     }),
                     nullptr);
    // Closing the window ends gtk_main, so main returns 0.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // The scheme "bare" is the one registered above, so the load is answered by serve.
    webkit_web_view_load_uri(view, "bare://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
