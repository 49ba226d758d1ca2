/*
 * Shows the page of the application in a GTK window through one WebKit web view. create_window
 * first opens the display, then builds the web context (per-user data and cache folders, the app
 * scheme), the content manager (bridge script, UI font sheet, call handler), the view and its
 * window. It also sets m_app and m_view, which every callback and deliver_event rely on. Page
 * calls reach on_script_message, go to the Application, and their answers return to the main
 * thread through send_reply, as events do through send_event. on_scheme_request serves the assets,
 * and decide-policy keeps navigation on app URIs.
 */
#include "gtk/gtk_backend.h"

#include <fmt/core.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <future>
#include <string>
#include <utility>

#include "bridge.h"
#include "gtk/gobject_ptr.h"
#include "gtk/rendering.h"
#include "gtk/ui_font.h"
#include "logger.h"
#include "user_dirs.h"

namespace vellum::shell::gtk {

namespace {

constexpr std::string_view log_target = "vellum_shell::gtk";
constexpr const char* handler_name = "vellum";

// One reply on its way back to the main thread.
struct PendingReply {
    // One reference, taken in on_script_message and released in send_reply.
    WebKitScriptMessageReply* reply;
    // Also one reference, so the string value can be built in the page's context after the handler
    // has returned.
    JSCContext* js;
    std::string text;
};

// Runs on the main loop, which owns the PendingReply, and returns G_SOURCE_REMOVE so it runs just
// once per reply.
gboolean send_reply(gpointer data)
{
    std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
    JSCValue* value = jsc_value_new_string(pending->js, pending->text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    return G_SOURCE_REMOVE;
}

// One event on its way to the page.
struct PendingEvent {
    WebKitWebView* view;
    std::string event;
    std::string payload;
};

// The a{sv} keys become the parameter names of the function body, so event and payload arrive as
// JavaScript strings; no callback is given, so the outcome of the call is not observed.
gboolean send_event(gpointer data)
{
    std::unique_ptr<PendingEvent> pending(static_cast<PendingEvent*>(data));
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(pending->event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(pending->payload.c_str()));
    // The event and its payload travel as arguments: nothing of them becomes script text.
    webkit_web_view_call_async_javascript_function(
        pending->view, "if (window.__VELLUM_BRIDGE__) window.__VELLUM_BRIDGE__.__deliver(event, payload);", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    // Releases the reference that deliver_event took to keep the view alive while the event was
    // queued.
    g_object_unref(pending->view);
    return G_SOURCE_REMOVE;
}

// Owns the web context and one reference of the view; the window is left to GTK, and its
// destruction ends gtk_main.
class GtkBackend final : public Backend {
public:
    explicit GtkBackend(Options options) : m_options(options) {}

    ~GtkBackend() override
    {
        // The reference sunk in make_view; null when create_window failed before the view was
        // made.
        if (m_view)
            g_object_unref(m_view);
    }

    ShellResult<void> create_window(Application& app) override
    {
        m_app = &app;
        const auto& context = app.context();
        // Fontconfig's set-up takes a few milliseconds, which the window's own set-up hides.
        auto ui_font_sheet = std::async(std::launch::async, [] { return ui_font_style_sheet(); });
        // On failure the return destroys the future of std::async, which waits for the font thread
        // to finish first.
        if (auto opened = open_display(context.identity); !opened)
            return opened;
        m_web_context = make_web_context(context.identity);
        // get() waits for the font thread; an empty sheet adds no style sheet.
        auto content = make_content(ui_font_sheet.get(), context);
        if (!content)
            return std::unexpected(std::move(content.error()));
        m_view = make_view(content->get());
        show_window(context);
        return {};
    }

    void deliver_event(const std::string& window, const std::string& event, const std::string& payload) override
    {
        // Before create_window m_view is null, so the check never reaches m_app; events for
        // another window label are dropped.
        if (!m_view || window != m_app->context().window.label)
            return;
        auto* pending = new PendingEvent{WEBKIT_WEB_VIEW(g_object_ref(m_view)), event, payload};
        // g_main_context_invoke runs send_event at once when called on the main thread and queues
        // it there otherwise; the extra reference keeps the view alive until then.
        g_main_context_invoke(nullptr, &send_event, pending);
    }

    int run() override
    {
        // Blocks until the window's destroy handler calls gtk_main_quit; the result is always 0.
        gtk_main();
        return 0;
    }

private:
    // The desktop joins the window to its desktop entry by these: the Wayland app id is the
    // program name, the X11 WM_CLASS its name and class. The name must be set before the
    // display opens; the class after, as GTK derives its own from the name when it opens.
    static ShellResult<void> open_display(const Identity& identity)
    {
        g_set_prgname(identity.identifier.c_str());
        // Null argc and argv: no GTK command-line options are read.
        if (!gtk_init_check(nullptr, nullptr))
            return std::unexpected(ShellError("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)"));
        gdk_set_program_class(identity.identifier.c_str());
        return {};
    }

    // The web view's data and cache under the user's folders, and the app:// scheme.
    GObjectPtr<WebKitWebContext> make_web_context(const Identity& identity)
    {
        // With identifier "demo" the folders are "<base>/demo/webview" under the data and the
        // cache base directories.
        const std::string data_dir = xdg_base_dir("XDG_DATA_HOME", ".local/share").string() + "/" +
                                     identity.identifier + "/webview";
        const std::string cache_dir = xdg_base_dir("XDG_CACHE_HOME", ".cache").string() + "/" + identity.identifier +
                                      "/webview";
        GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
        GObjectPtr<WebKitWebContext> web_context(webkit_web_context_new_with_website_data_manager(data.get()));

        // `this` is passed with no destroy notify; the backend owns the context through
        // m_web_context, so it outlives every scheme request.
        webkit_web_context_register_uri_scheme(web_context.get(), "app", &GtkBackend::on_scheme_request, this, nullptr);
        auto* security = webkit_web_context_get_security_manager(web_context.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, "app");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

        if (m_options.automation) {
            webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
            // Connected only when automation is allowed, so the session hook never runs in normal
            // use.
            g_signal_connect(web_context.get(), "automation-started", G_CALLBACK(&GtkBackend::on_automation_started),
                             this);
        }
        return web_context;
    }

    // What the page gets besides its own assets: the bridge script, the user style sheet of the
    // UI font, the milestone probe, and the handler of the page's calls.
    ShellResult<GObjectPtr<WebKitUserContentManager>> make_content(const std::string& ui_font_sheet,
                                                                   const Context& context)
    {
        GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
        add_script(content.get(), bootstrap_script(BridgeTransport::webkit));
        // Empty when fontconfig did not show that system-ui and sans-serif give the same faces;
        // the page's own list then applies.
        if (!ui_font_sheet.empty()) {
            WebKitUserStyleSheet* ui_font = webkit_user_style_sheet_new(ui_font_sheet.c_str(),
                                                                        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
            webkit_user_content_manager_add_style_sheet(content.get(), ui_font);
            // Releases the local reference once the sheet has been added.
            webkit_user_style_sheet_unref(ui_font);
        }
        if (context.content_security_policy) {
            // The application configures none, and this back end applies none: a context that sets
            // one is told so rather than left to believe the page is held to it.
            log(LogLevel::warn, log_target, "a content security policy is configured but not applied by this back end");
        }
        if (m_options.on_milestone) {
            add_script(content.get(), m_options.milestone_script);
            webkit_user_content_manager_register_script_message_handler(content.get(), "vellumMilestone");
            // The string view passed to on_milestone is valid only during the call, since the text
            // is freed right after.
            g_signal_connect(content.get(), "script-message-received::vellumMilestone",
                             G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer d) {
                                 char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                                 static_cast<GtkBackend*>(d)->m_options.on_milestone(text);
                                 g_free(text);
                             }),
                             this);
        }
        // A null world name registers the handler in the page's default script world; on failure
        // the content manager is released with the error.
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), handler_name,
                                                                                    nullptr))
            return std::unexpected(ShellError("cannot register the script message handler"));
        // The signal detail must match handler_name, or calls would reach no handler.
        g_signal_connect(content.get(), "script-message-with-reply-received::vellum",
                         G_CALLBACK(&GtkBackend::on_script_message), this);
        return content;
    }

    // A script run in the top frame before the page's own.
    static void add_script(WebKitUserContentManager* content, const std::string& source)
    {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                          nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    WebKitWebView* make_view(WebKitUserContentManager* content)
    {
        GObjectPtr<WebKitSettings> settings(webkit_settings_new());
        // The default argument looks for a usable render node under /dev/dri and turns accelerated
        // compositing off when there is none.
        set_rendering_policy(settings.get());
        // g_object_ref_sink turns the view's floating reference into one the backend owns, so it
        // survives being added to and removed from the window; the destructor releases it.
        auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context.get(), "user-content-manager", content, "settings",
            settings.get(), "is-controlled-by-automation", m_options.automation ? TRUE : FALSE, nullptr)));
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), this);
        return view;
    }

    // The window around the view, as configured; it loads the page and ends the event loop
    // when it closes.
    void show_window(const Context& context)
    {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        m_window = GTK_WINDOW(window);
        const auto& config = context.window;
        gtk_window_set_title(m_window, config.title.c_str());
        gtk_window_set_default_size(m_window, config.width, config.height);
        // Zero-initialised; only the minimum size is applied, through GDK_HINT_MIN_SIZE.
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(m_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        // The buffer must hold exactly size × size RGBA pixels: size 32 needs 32 × 32 × 4 = 4096
        // bytes, with a row stride of 128; any other length leaves the default icon.
        if (context.icon_size > 0 &&
            context.window_icon_rgba.size() == static_cast<std::size_t>(context.icon_size) * context.icon_size * 4) {
            // gdk_pixbuf_new_from_data does not copy the pixels and gets no destroy function, so
            // the context's buffer must stay unchanged while the icon is in use.
            GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(context.window_icon_rgba.data(), GDK_COLORSPACE_RGB,
                                                                TRUE, 8, context.icon_size, context.icon_size,
                                                                context.icon_size * 4, nullptr, nullptr));
            gtk_window_set_icon(m_window, icon.get());
        }
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(m_view));
        if (m_options.on_milestone) {
            // Returning FALSE lets the other map-event handlers run.
            g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                                 static_cast<GtkBackend*>(d)->m_options.on_milestone("window");
                                 return FALSE;
                             }),
                             this);
        }
        // Closing the window ends gtk_main, so run returns.
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

        // With page "index.html" the URL is the origin followed by "/index.html".
        const std::string url = std::string(app_origin) + "/" + config.page;
        // The load starts before the window is shown; each of its requests reaches
        // on_scheme_request.
        webkit_web_view_load_uri(m_view, url.c_str());
        gtk_widget_show_all(window);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* self = static_cast<GtkBackend*>(data);
        // std::exchange returns the old flag, so only the first scheme request reports
        // "page-requested".
        if (self->m_options.on_milestone && !std::exchange(self->m_page_requested, true))
            self->m_options.on_milestone("page-requested");
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        // A URI on the app scheme but with another host fails as not found.
        if (!on_app_origin(uri)) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        // A request without a path looks up "" in the assets.
        auto asset = serve_asset(self->m_app->context().assets, path ? path : "");
        if (!asset) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset for %s", path ? path : "");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The asset bytes move to a heap vector that the GBytes owns; its free function deletes
        // the vector when the last GBytes reference goes.
        auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
        GBytes* body = g_bytes_new_with_free_func(
            bytes->data(), bytes->size(), +[](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
            bytes);
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
        webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
        webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
        webkit_uri_scheme_request_finish_with_response(request, response.get());
        // Drops the local reference; the memory stream holds its own until WebKit has read the
        // body.
        g_bytes_unref(body);
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data)
    {
        auto* self = static_cast<GtkBackend*>(data);
        // References to the reply and the JS context keep both alive until send_reply, which may
        // run after this handler has returned.
        auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                         {}};
        // May be called from any thread; the text is built there and the reply is sent on the main
        // thread.
        auto respond = [pending](InvokeReply answer) {
            pending->text = reply_text(answer);
            g_main_context_invoke(nullptr, &send_reply, pending);
        };

        // The message carries no frame; the page of the view is checked here and no frame
        // can ever leave the application's origin (decide-policy).
        const char* page = webkit_web_view_get_uri(self->m_view);
        // Only a view URI beginning with the origin and "/" counts as the own page; null or any
        // other URI marks the call as foreign.
        const bool own_page = page && std::string_view(page).starts_with(std::string(app_origin) + "/");

        // Stays the rejection when the message is not a string.
        ShellResult<CallText> parsed = std::unexpected(ShellError(std::string(invalid_call_text)));
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            // The span covers the text without its terminating zero.
            parsed = parse_call_text(std::span(text, std::strlen(text)));
            g_free(text);
        }
        if (!parsed) {
            respond(shell_rejection(std::move(parsed.error())));
            return TRUE;
        }
        PageCall call{std::move(parsed->cmd), std::move(parsed->args), self->m_app->context().window.label, own_page};
        self->m_app->invoke(std::move(call), std::move(respond));
        // TRUE tells WebKit that the reply will come later, through the reference taken above.
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer)
    {
        // Responses are left to WebKit's default handling; only navigation and new-window
        // decisions are checked.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Every new-window request is refused, and so is a navigation to a missing or non-app URI.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !is_app_uri(uri)) {
            log(LogLevel::warn, log_target, fmt::format("refused navigation to {}", uri ? uri : "(none)"));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // FALSE lets WebKit carry out the allowed navigation as it normally would.
        return FALSE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        auto* self = static_cast<GtkBackend*>(data);
        // Fires for each newly committed document, reloads included, so the application can reset
        // whatever belonged to the previous page.
        if (event == WEBKIT_LOAD_COMMITTED)
            self->m_app->page_reset(self->m_app->context().window.label);
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
    {
        auto* self = static_cast<GtkBackend*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->m_app->context().identity.product_name.c_str());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             // Each session gets the existing view rather than a new one.
                             return static_cast<GtkBackend*>(d)->m_view;
                         }),
                         self);
    }

    Options m_options;
    // Not owned; set by create_window.
    Application* m_app = nullptr;
    GObjectPtr<WebKitWebContext> m_web_context;
    // One owned reference, released by the destructor.
    WebKitWebView* m_view = nullptr;
    // Not owned; GTK destroys the window when it closes.
    GtkWindow* m_window = nullptr;
    // Set by the first scheme request, so "page-requested" is reported only once.
    bool m_page_requested = false;
};

} // namespace

std::unique_ptr<Backend> make_backend(Options options)
{
    return std::make_unique<GtkBackend>(options);
}

} // namespace vellum::shell::gtk
