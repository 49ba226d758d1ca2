// The opener against a file manager on the session bus (run under dbus-run-session).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "application.h"
#include "manifests.h"
#include "plugins/opener_plugin.h"

namespace vellum::shell {
namespace {

// Declares a single interface with one method, ShowItems, which takes an array of URIs and a
// startup id. The registration below takes interfaces[0], so that method must stay the first and
// only interface in this text.
constexpr const char* introspection = R"XML(<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
</interface></node>)XML";

// Collects every URI the opener passes to ShowItems, in call order, so the test can check exactly
// what was asked to be revealed.
struct FileManager {
    std::vector<std::string> shown;
};

// Unpacks the "(ass)" arguments and appends each URI. The "&s" format borrows each string from the
// variant, so it is copied into a std::string before the iterator is freed. Every method gets an
// empty reply, including names other than ShowItems.
void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data)
{
    auto* fm = static_cast<FileManager*>(data);
    if (std::string_view(method) == "ShowItems") {
        GVariantIter* iter = nullptr;
        const char* startup = nullptr;
        g_variant_get(params, "(ass)", &iter, &startup);
        const char* uri = nullptr;
        while (g_variant_iter_next(iter, "&s", &uri))
            fm->shown.emplace_back(uri);
        g_variant_iter_free(iter);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Runs one command and returns its reply. The promise lives on this stack frame and the callback
// captures it by reference, so this function must not return before the callback has run. The loop
// below guarantees that. Each pass runs at most one non-blocking iteration of the default main
// context.
InvokeReply call(Application& app, const std::string& key, nlohmann::json args)
{
    std::promise<InvokeReply> promise;
    auto future = promise.get_future();
    app.invoke({key, std::move(args), "main", true}, [&](InvokeReply r) { promise.set_value(std::move(r)); });
    // The file manager answers on this thread's main context while the opener waits.
    while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        g_main_context_iteration(nullptr, FALSE);
    return future.get();
}

TEST(Opener, RevealShowsTheFileThroughTheFileManager)
{
    // The test needs a private session bus. It is skipped rather than failed when none is present.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr) << (error ? error->message : "");
    FileManager fm;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    // The vtable is static so it stays valid for as long as the object remains registered on the
    // connection.
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    ASSERT_GT(g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, &fm,
                                                nullptr, nullptr),
              0u);
    // Claims the file manager's well-known name, so that calls the opener addresses to that name
    // reach on_call in this process.
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);

    // The process id keeps concurrent runs apart. The space in the directory name, and the space
    // and "é" in the file name, test how the path is turned into a URI.
    const auto dir = std::filesystem::temp_directory_path() / ("vellum opener " + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "Keystore é.acc-p12";
    std::ofstream(file) << "x";

    Context context;
    context.manifests = {opener_manifest()};
    auto permitted = resolve_permitted_set(context.manifests, {{"c", {"main"}, {"opener:default"}}});
    ASSERT_TRUE(permitted);
    context.permitted = std::move(*permitted);
    Builder builder;
    builder.plugin(make_opener_plugin());
    auto app = builder.build(std::move(context), nullptr);
    ASSERT_TRUE(app.has_value());

    // The expected URI is built from the canonical path. If the temporary directory sits behind a
    // symlink, the opener must resolve it before encoding.
    auto r = call(**app, "plugin:opener|reveal_item_in_dir", {{"paths", {file.string()}}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    ASSERT_EQ(fm.shown.size(), 1u);
    EXPECT_EQ(fm.shown[0], file_uri(std::filesystem::canonical(file)));

    // A path that does not exist makes the call fail.
    r = call(**app, "plugin:opener|reveal_item_in_dir", {{"paths", {(dir / "missing.p12").string()}}});
    EXPECT_FALSE(r.ok);
    // A file: URL falls outside the opener's URL scope. It is refused with this exact text, and no
    // file is opened.
    r = call(**app, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "file:///etc/passwd is not allowed by the opener's URL scope");

    // Cleanup only runs when no ASSERT above has failed.
    std::filesystem::remove_all(dir);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
}

} // namespace
} // namespace vellum::shell
