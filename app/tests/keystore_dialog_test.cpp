// The keystore file dialog of the application's real window (run under a display): opened from
// the page's status view, it shows the keystore directory of the user's home, with the page's
// title and filter; cancelled it changes nothing, and a file chosen in it reaches the page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "app_context.h"
#include "lib/run_app.h"
#include "page_assets.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the main loop until `done` holds; false when the time ran out first.
template <class Done>
bool pump_until(Done done, std::chrono::seconds limit = 30s)
{
    // The deadline is checked before each step, so a condition already true returns true at once;
    // when no event was ready the loop sleeps 2 ms instead of spinning.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Returns the first non-null result of match over GTK's toplevel windows; only the list is freed,
// the windows stay GTK's.
template <class Widget, class Match>
Widget* find_toplevel(Match match)
{
    Widget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !found; w = w->next)
        found = match(GTK_WINDOW(w->data));
    g_list_free(windows);
    return found;
}

// The application's web view is the direct child of its window; windows holding anything else give
// null.
WebKitWebView* web_view()
{
    return find_toplevel<WebKitWebView>([](GtkWindow* window) -> WebKitWebView* {
        GtkWidget* child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
        return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
    });
}

// Only a visible file chooser dialog counts, so one hidden after a response is no longer found.
GtkFileChooser* shown_chooser()
{
    return find_toplevel<GtkFileChooser>([](GtkWindow* window) -> GtkFileChooser* {
        return GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))
                   ? GTK_FILE_CHOOSER(window)
                   : nullptr;
    });
}

// The folder as GTK has it once the dialog has shown it (none while it shows the recent files).
std::string current_folder(GtkFileChooser* chooser)
{
    std::string folder;
    (void)pump_until(
        [&] {
            // Polled because GTK sets the folder after the dialog shows; each string is freed, and
            // after 10 s without one the empty string is returned.
            char* current = gtk_file_chooser_get_current_folder(chooser);
            folder = current ? current : "";
            g_free(current);
            return !folder.empty();
        },
        10s);
    return folder;
}

// Runs the body of an async function in the page; its value as JSON, or the error's text.
nlohmann::json run_script(WebKitWebView* view, const std::string& body)
{
    // The callback writes into this frame through its user data pointer and sets done last, which
    // ends the pump below.
    struct Outcome {
        bool done = false;
        nlohmann::json value;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                    &error);
            if (value) {
                char* json = jsc_value_to_json(value, 0);
                // With exceptions off, bad JSON gives a discarded value instead of throwing; a
                // result with no JSON text becomes null.
                o->value = nlohmann::json::parse(json ? json : "null", nullptr, false);
                g_free(json);
                g_object_unref(value);
            } else {
                // Errors come back as an object with an error key, so a caller's type check fails
                // and its dump shows the text.
                o->value = {{"error", error ? error->message : "no value"}};
                g_clear_error(&error);
            }
            o->done = true;
        },
        &outcome);
    if (!pump_until([&] { return outcome.done; }, 60s))
        return {{"error", "the script did not end"}};
    return outcome.value;
}

// A text of the page's translation table of that language, read from its source.
std::string page_text(const std::string& language, const std::string& key)
{
    std::ifstream in(fs::path(VELLUM_PAGE_TEXTS_DIR) / (language + ".ts"));
    const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::smatch m;
    // Matches the key in quotes followed by its quoted value, e.g. "dialog.filter": "…", with each
    // dot escaped so it matches only a dot; the JSON parser then decodes escapes in the value. A
    // missing key gives the empty string.
    const std::regex entry("\"" + std::regex_replace(key, std::regex(R"(\.)"), R"(\.)") +
                           R"(":\s*("(?:[^"\\]|\\.)*"))");
    return std::regex_search(source, m, entry) ? nlohmann::json::parse(m[1].str()).get<std::string>() : std::string();
}

// Used by the scripts: wait polls find every 50 ms and throws after 30 s counted from the start of
// the script, so all waits in one script share that limit.
constexpr const char* wait_helper = R"JS(
const until = Date.now() + 30000;
const wait = async (find) => {
  for (;;) {
    const found = find();
    if (found) return found;
    if (Date.now() > until) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 50));
  }
};
)JS";

class KeystoreDialog : public ::testing::Test {
protected:
    // Each test gets a fresh home holding ehealth/keystore; HOME is replaced for the whole
    // process, so the application built in the test sees it.
    void SetUp() override
    {
        std::string dir = (fs::temp_directory_path() / "vellum-dialog-home-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so dir then names the created directory.
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        m_home = dir;
        fs::create_directories(m_home / "ehealth" / "keystore");
        ::setenv("HOME", m_home.c_str(), 1);
        // The dialog of this process, not one of the desktop's portal.
        ::setenv("GTK_USE_PORTAL", "0", 1);
    }
    void TearDown() override { fs::remove_all(m_home); }

    fs::path m_home;
};

TEST_F(KeystoreDialog, OpensInTheKeystoreDirectoryFromTheStatusView)
{
    const fs::path keystores = m_home / "ehealth" / "keystore";
    // Any file in the directory will do; its content is never read.
    const fs::path keystore = keystores / "SSIN=85073003328 20260115-103000.acc-p12";
    std::ofstream(keystore) << "not read by this test";

    // Builds the real application with the GTK backend; its window is then found among GTK's
    // toplevels, not through app.
    auto app = vellum::app::app_builder().build(vellum::app::app_context(vellum::app::page_assets()),
                                                vellum::shell::gtk::make_backend());
    ASSERT_TRUE(app.has_value()) << app.error().text();
    WebKitWebView* view = web_view();
    ASSERT_NE(view, nullptr);
    // Waits until the page has loaded from the app scheme, so the scripts below run in it.
    ASSERT_TRUE(pump_until([&] {
        const char* uri = webkit_web_view_get_uri(view);
        return !webkit_web_view_is_loading(view) && uri && std::string_view(uri).starts_with("app://localhost/");
    }));

    // Waits for the boot mark to go, opens the status tile, waits for the keystore view and clicks
    // its chooser; the page's language picks the translation the title and filter must match.
    const auto language = run_script(view, std::string(wait_helper) + R"JS(
await wait(() => document.querySelector('h1') && !document.documentElement.hasAttribute('data-vlm-boot'));
(await wait(() => document.querySelector('#vlm-tile-status .tile-button'))).click();
await wait(() => document.querySelector('#vlm-ks-open'));
document.querySelector('.chooser').click();
return document.documentElement.lang;
)JS");
    ASSERT_TRUE(language.is_string()) << language.dump();

    GtkFileChooser* chooser = nullptr;
    ASSERT_TRUE(pump_until([&] { return (chooser = shown_chooser()) != nullptr; })) << "no file dialog showed";
    EXPECT_EQ(current_folder(chooser), keystores.string());
    const std::string lang = language.get<std::string>();
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(chooser)), page_text(lang, "dialog.statusTitle"));
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(gtk_file_filter_get_name(filter), page_text(lang, "dialog.filter"));
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));

    // Cancelled: the page has no file; opened again, the chosen file reaches it.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return shown_chooser() == nullptr; }));
    // The pause lets the page handle the cancel; the path element must still be absent, and the
    // same click opens the dialog again.
    const auto after_cancel = run_script(view, R"JS(
await new Promise((r) => setTimeout(r, 300));
const shown = document.querySelector('#vlm-ks-path');
document.querySelector('.chooser').click();
return shown === null;
)JS");
    EXPECT_EQ(after_cancel, true) << after_cancel.dump();
    ASSERT_TRUE(pump_until([&] { return (chooser = shown_chooser()) != nullptr; }));
    ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, keystore.c_str()));
    // The selection takes effect through the main loop, so the chosen file is polled for before
    // the dialog is accepted.
    ASSERT_TRUE(pump_until([&] {
        char* chosen = gtk_file_chooser_get_filename(chooser);
        const bool there = chosen && fs::path(chosen) == keystore;
        g_free(chosen);
        return there;
    }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    // The accepted path appears in the page's path element, trimmed of surrounding whitespace.
    const auto shown = run_script(view, std::string(wait_helper) + R"JS(
return (await wait(() => document.querySelector('#vlm-ks-path'))).textContent.trim();
)JS");
    EXPECT_EQ(shown, keystore.string());

    // Asked each time a dialog opens: without a keystore directory the home folder; a link to a
    // directory is followed, as the keystore commands follow it; a file in its place is no folder.
    const fs::path elsewhere = m_home / "ehealth" / "elsewhere";
    // Moving the directory away leaves none in its place; the moved one is the target of the link
    // made below.
    fs::rename(keystores, elsewhere);
    // Opens a dialog, reads its folder and cancels it, then waits until it is gone so the next
    // call finds a new one; when no dialog showed, an error text is returned instead of a folder.
    const auto folder_shown = [&] {
        run_script(view, "document.querySelector('.chooser').click(); return true;");
        if (!pump_until([&] { return (chooser = shown_chooser()) != nullptr; }))
            return std::string("no file dialog showed");
        const std::string current = current_folder(chooser);
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        (void)pump_until([&] { return shown_chooser() == nullptr; });
        return current;
    };
    EXPECT_EQ(folder_shown(), m_home.string()) << "no keystore directory";
    fs::create_directory_symlink(elsewhere, keystores);
    EXPECT_EQ(folder_shown(), keystores.string()) << "a link to a directory";
    fs::remove(keystores);
    std::ofstream(keystores) << "not a directory";
    EXPECT_EQ(folder_shown(), m_home.string()) << "a file in the directory's place";
    fs::remove(keystores);
    // The link points at a path that does not exist.
    fs::create_directory_symlink(m_home / "missing", keystores);
    EXPECT_EQ(folder_shown(), m_home.string()) << "a link to nothing";
}

} // namespace
