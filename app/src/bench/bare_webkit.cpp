// The reference of the start-up benchmark: a bare WebKitGTK program showing one static page
// from a custom scheme; prints "painted" after its first frame.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* page = R"HTML(<!doctype html><html lang="fr"><head><meta charset="utf-8">
<title>Certificats eHealth — Orvalis</title></head><body><h1>Certificats eHealth — Orvalis</h1>
<p>Page statique de référence.</p>
<script>requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.painted.postMessage('')));</script>
</body></html>)HTML";

void serve(WebKitURISchemeRequest* request, gpointer)
{
    GInputStream* stream = g_memory_input_stream_new_from_data(page, static_cast<gssize>(std::strlen(page)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(page)), "text/html; charset=utf-8");
    g_object_unref(stream);
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "painted");
    g_signal_connect(content, "script-message-received::painted", G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) {
                         std::fputs("painted\n", stdout);
                         std::fflush(stdout);
                     }),
                     nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 980, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, "bare://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
