// The real window under a display: the page's calls, error records, call texts past the limits,
// events and foreign frames.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "application.h"
#include "gtk/gobject_ptr.h"
#include "gtk/gtk_backend.h"
#include "gtk/rendering.h"
#include "gtk/ui_font.h"
#include "manifests.h"
#include "test_assets.h"

namespace vellum::shell {
namespace {

// Mixes text that breaks naive embedding in script or HTML: quotes, a backslash, a closing script
// tag, a comment opener, U+2028 and U+2029, two- and four-byte UTF-8, template syntax, a backtick,
// a newline and a tab. The event must deliver it byte for byte.
const char* const awkward =
    "quote \" apostrophe ' backslash \\ </script><!-- \u2028 \u2029 \xc3\xa9 \xf0\x9f\x8e\x89 ${x} `tick` \n\t";

// Every call goes through settle, so a rejection is recorded rather than thrown. The script checks
// the bridge and the UI font variable, then makes permitted, refused and unknown calls. Next it
// posts two over-limit raw texts and round-trips an event. Finally it adds two foreign iframes and
// waits two seconds for them to try calling, then sends everything through report.
constexpr const char* page_script = R"JS(
const b = window.__VELLUM_BRIDGE__;
const port = new URLSearchParams(location.search).get('port');
const results = {};
function settle(p) { return p.then(v => ({ ok: true, v }), e => ({ ok: false, v: e, isError: e instanceof Error })); }
(async () => {
  results.bridge = typeof b === 'object' && typeof b.invoke === 'function';
  results.uiFont = getComputedStyle(document.documentElement).getPropertyValue('--vellum-ui-font').trim();
  results.echo = await settle(b.invoke('plugin:probe|echo', { text: 'é "\'<\u2028' }));
  results.fail = await settle(b.invoke('plugin:probe|fail', {}));
  results.message = await settle(b.invoke('plugin:dialog|message', { message: 'x' }));
  results.unknown = await settle(b.invoke('plugin:menu|popup', {}));
  // Call texts past the limits, posted as they are: refused before anything is built from them.
  const post = text => window.webkit.messageHandlers.vellum.postMessage(text).then(JSON.parse);
  results.deep = await post('{"cmd":"plugin:probe|echo","args":' + '['.repeat(200000) + ']'.repeat(200000) + '}');
  results.huge = await post(JSON.stringify({ cmd: 'plugin:probe|echo', args: { p12Password: 'x'.repeat(1 << 20) } }));
  let got;
  const arrived = new Promise(res => { got = res; });
  results.listenId = await b.listen('probe://event', p => got(p));
  results.emitted = await settle(b.invoke('plugin:probe|emit', {}));
  results.event = await arrived;
  for (const src of ['http://127.0.0.1:' + port + '/frame.html',
                     'data:text/html,<script>window.webkit.messageHandlers.vellum.postMessage(JSON.stringify({cmd:"plugin:probe|echo",args:{from:"data-frame"}}))</script>']) {
    const f = document.createElement('iframe');
    f.src = src;
    document.body.appendChild(f);
  }
  await new Promise(r => setTimeout(r, 2000));
  await b.invoke('plugin:probe|report', results);
})().catch(e => b.invoke('plugin:probe|report', { crashed: String(e) }));
)JS";

// Served by the local HTTP server. If this frame ever loaded and reached the bridge, the probe
// would record an echo carrying "from".
constexpr const char* frame_page = R"HTML(<!doctype html><script>
window.webkit.messageHandlers.vellum.postMessage(JSON.stringify({cmd: 'plugin:probe|echo', args: {from: 'http-frame'}}));
</script>)HTML";

// The mutex guards echoes, since the echo handler locks it and the test reads the echoes under the
// same lock.
struct Probe {
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> echoes;
    nlohmann::ordered_json report;
};

// Returns false for any command it does not handle, and true otherwise. The lambda holds the Probe
// by reference, so the Probe must outlive the application.
Plugin probe_plugin(Probe& probe)
{
    Plugin p;
    p.name = "probe";
    p.invoke = [&probe](std::string_view command, InvokeMessage& m) {
        if (command == "echo") {
            std::lock_guard lock(probe.mutex);
            probe.echoes.push_back(m.args());
            m.resolve(m.args());
        } else if (command == "fail") {
            m.reject({{"code", "pin_cancelled"},
                      {"message", "PIN entry cancelled"},
                      {"retriesLeft", nullptr},
                      {"statusCodes", nlohmann::ordered_json::array()}});
        } else if (command == "emit") {
            // Events and replies from another thread reach the page through the main loop.
            std::thread([msg = std::move(m)]() mutable {
                msg.app()->emit("probe://event", {{"text", awkward}, {"n", 7}});
                msg.resolve(nullptr);
            }).detach();
        } else if (command == "report") {
            probe.report = m.args();
            m.resolve(nullptr);
            // Ends the GTK main loop, which makes run() return so the test can inspect the report.
            gtk_main_quit();
        } else {
            return false;
        }
        return true;
    };
    return p;
}

// The web view of the one window that holds one.
WebKitWebView* window_view()
{
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    // The loop stops at the first toplevel whose child is a web view. g_list_free releases only
    // the list, not the windows.
    for (GList* w = windows; w && !view; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (child && WEBKIT_IS_WEB_VIEW(child))
            view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return view;
}

TEST(Window, PageCallsEventsAndForeignFrames)
{
    // Incremented on the server's thread and read by the test after join.
    std::atomic<int> frame_requests{0};
    httplib::Server server;
    server.Get("/frame.html", [&](const httplib::Request&, httplib::Response& res) {
        ++frame_requests;
        res.set_content(frame_page, "text/html");
    });
    // Binds to a free port, which the page reads from the query string of its start URL.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    test::TestAssets assets(
        {{"/index.html", "<!doctype html><html><body><script src=\"/test.js\"></script></body></html>"},
         {"/test.js", page_script}});
    Context context;
    context.identity = {"Window Test", "0.0.1", "be.example.window-test"};
    context.window = {"main", "index.html?port=" + std::to_string(port), "Window test", 640, 480, 320, 240};
    context.assets = assets.table();
    context.manifests = builtin_manifests();
    context.manifests.push_back(dialog_manifest());
    context.manifests.push_back(
        make_command_manifest("probe", {"echo", "fail", "emit", "report"}, {"echo", "fail", "emit", "report"}));
    // Only "dialog:allow-open" is granted from the dialog plugin, so the page's dialog message
    // call must be refused.
    auto permitted = resolve_permitted_set(
        context.manifests, {{"default", {"main"}, {"core:default", "probe:default", "dialog:allow-open"}}});
    ASSERT_TRUE(permitted);
    context.permitted = std::move(*permitted);
    Probe probe;
    Builder builder;
    builder.plugin(probe_plugin(probe));
    auto app = builder.build(std::move(context), gtk::make_backend());
    ASSERT_TRUE(app.has_value()) << app.error().text();
    // Quits the loop after 60 seconds, so a page that never reports does not hang the test. The
    // null report check below then fails it.
    g_timeout_add_seconds(
        60,
        +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    (*app)->run();
    server.stop();
    serving.join();

    // Without a GPU the view paints without accelerated compositing; with one it keeps WebKit's.
    WebKitWebView* view = window_view();
    ASSERT_NE(view, nullptr);
    // Fresh settings supply WebKit's default policy to compare against.
    const gtk::GObjectPtr<WebKitSettings> defaults(webkit_settings_new());
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)),
              gtk::has_hardware_rendering() ? webkit_settings_get_hardware_acceleration_policy(defaults.get())
                                            : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    const auto& r = probe.report;
    ASSERT_FALSE(r.is_null()) << "the page never reported";
    ASSERT_FALSE(r.contains("crashed")) << r.dump();
    EXPECT_TRUE(r["bridge"].get<bool>());
    // The desktop's UI font reaches the page before its first script runs.
    EXPECT_EQ(r["uiFont"], gtk::ui_font_style_sheet().empty() ? "" : "sans-serif");
    EXPECT_TRUE(r["echo"]["ok"].get<bool>());
    // The echo round trip must keep the quote, apostrophe, "é", "<" and U+2028 intact.
    EXPECT_EQ(r["echo"]["v"], (nlohmann::ordered_json{{"text", "é \"'<\u2028"}}));

    // An error record rejects with the object itself, not an Error around it.
    EXPECT_FALSE(r["fail"]["ok"].get<bool>());
    EXPECT_FALSE(r["fail"]["isError"].get<bool>());
    EXPECT_EQ(r["fail"]["v"]["code"], "pin_cancelled");
    EXPECT_TRUE(r["fail"]["v"]["retriesLeft"].is_null());

    EXPECT_FALSE(r["message"]["ok"].get<bool>());
    // Refusals and unknown commands reject with plain strings, unlike the probe's error record.
    EXPECT_EQ(r["message"]["v"], "plugin:dialog|message not allowed on window \"main\"");
    EXPECT_EQ(r["unknown"]["v"], "command plugin:menu|popup not found");
    // A raw post answers with ok and value. Both the 200000-level nesting and the roughly 1 MiB
    // password are refused with the same text.
    const nlohmann::ordered_json beyond_limits = {
        {"ok", false},
        {"value", "invalid call: expected at most 262144 bytes and 64 levels of nesting"}};
    EXPECT_EQ(r["deep"], beyond_limits);
    EXPECT_EQ(r["huge"], beyond_limits);

    EXPECT_TRUE(r["listenId"].is_number());
    EXPECT_EQ(r["event"], (nlohmann::ordered_json{{"text", awkward}, {"n", 7}}));

    // The HTTP frame must never even be requested, and the data: frame's call must not reach the
    // plugin. The only echo left is the page's own.
    EXPECT_EQ(frame_requests.load(), 0) << "a frame of another origin was loaded";
    std::lock_guard lock(probe.mutex);
    ASSERT_EQ(probe.echoes.size(), 1u);
    for (const auto& e : probe.echoes)
        EXPECT_FALSE(e.contains("from")) << "a foreign frame called: " << e.dump();
}

} // namespace
} // namespace vellum::shell
