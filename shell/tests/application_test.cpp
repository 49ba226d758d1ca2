/*
 * Tests an Application built by Builder over a backend that records instead of drawing. The
 * fixture registers three setup-only plug-ins and a probe plug-in, builds with a permitted set
 * that grants only window "main", and drives each call through invoke, which must answer exactly
 * once. The tests cover setup order, replies passed through unchanged, refusals, unknown, dropped
 * and throwing commands, event listeners, the handle's identity and the home-directory rules.
 */
#include "application.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <pwd.h>
#include <unistd.h>

#include "manifests.h"
#include "scoped_env.h"
#include "user_dirs.h"

namespace vellum::shell {
namespace {

// Stands in for a window system: each delivered event is appended to a vector the caller owns and
// must set before any event is emitted, and `fail` makes create_window fail so that the build
// fails with that text.
struct RecordingBackend final : Backend {
    struct Delivery {
        std::string window, event, payload;
    };
    std::vector<Delivery>* deliveries;
    bool fail = false;

    ShellResult<void> create_window(Application&) override
    {
        if (fail)
            return std::unexpected(ShellError("no display"));
        return {};
    }
    void deliver_event(const std::string& w, const std::string& e, const std::string& p) override
    {
        deliveries->push_back({w, e, p});
    }
    int run() override { return 0; }
};

Context test_context()
{
    Context c;
    c.identity = {"Test App", "1.2.3", "be.example.test"};
    c.manifests = builtin_manifests();
    // The probe manifest names the same five commands in both lists. "other" has a manifest too,
    // but the permitted set grants it nothing, so its calls are refused.
    c.manifests.push_back(make_command_manifest("probe", {"echo", "fail", "drop", "throw", "later"},
                                                {"echo", "fail", "drop", "throw", "later"}));
    c.manifests.push_back(make_command_manifest("other", {"thing"}, {"thing"}));
    // One capability grants core:default and probe:default to window "main" only, so a call from
    // any other window is refused.
    auto permitted = resolve_permitted_set(c.manifests, {{"default", {"main"}, {"core:default", "probe:default"}}});
    EXPECT_TRUE(permitted) << permitted.error().text();
    if (permitted)
        c.permitted = std::move(*permitted);
    return c;
}

Plugin probe_plugin(std::vector<std::string>* order)
{
    Plugin p;
    p.name = "probe";
    p.setup = [order](const std::shared_ptr<AppHandle>&) { order->push_back("probe"); };
    // "drop" claims the command but never replies, so the application has to supply the one reply.
    // "later" moves the message into a thread and resolves it there. The join makes that reply
    // arrive before invoke returns, as call() expects. Any other command answers false.
    p.invoke = [](std::string_view command, InvokeMessage& m) {
        if (command == "echo") {
            m.resolve(m.args());
            return true;
        }
        if (command == "fail") {
            m.reject(nlohmann::ordered_json{{"code", "io"},
                                            {"message", "io error: x"},
                                            {"retriesLeft", nullptr},
                                            {"statusCodes", nlohmann::ordered_json::array()}});
            return true;
        }
        if (command == "drop")
            return true;
        if (command == "throw")
            throw std::runtime_error("boom");
        if (command == "later") {
            std::thread([msg = std::move(m)]() mutable { msg.resolve(42); }).join();
            return true;
        }
        return false;
    };
    return p;
}

struct Fixture : ::testing::Test {
    std::vector<std::string> order;
    std::vector<RecordingBackend::Delivery> deliveries;
    std::unique_ptr<Application> app;

    void SetUp() override
    {
        Builder builder;
        for (const char* name : {"first", "second", "third"}) {
            // A null invoke makes these setup-only plug-ins; their names record the order in which
            // setup ran.
            builder.plugin({name, [this, name](const std::shared_ptr<AppHandle>&) { order.push_back(name); }, nullptr});
        }
        builder.plugin(probe_plugin(&order));
        auto backend = std::make_unique<RecordingBackend>();
        backend->deliveries = &deliveries;
        auto built = builder.build(test_context(), std::move(backend));
        ASSERT_TRUE(built.has_value());
        app = std::move(*built);
    }

    // By default a call comes from window "main" with `own` set; the refusal cases show that own =
    // false is refused even on "main".
    InvokeReply call(std::string key, nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                     std::string window = "main", bool own = true)
    {
        std::vector<InvokeReply> replies;
        app->invoke({std::move(key), std::move(args), std::move(window), own},
                    [&](InvokeReply r) { replies.push_back(std::move(r)); });
        // Replies are collected synchronously. The fallback reply keeps front() from reading an
        // empty vector when the count check has already failed.
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? InvokeReply{false, "no reply"} : replies.front();
    }
};

TEST_F(Fixture, PluginsAreSetUpInRegistrationOrderWhenBuilt)
{
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "probe"}));
    EXPECT_EQ(app->plugin_names(), (std::vector<std::string>{"first", "second", "third", "probe"}));
}

TEST_F(Fixture, ReplyAndErrorValuesPassUnchanged)
{
    // Quotes, a backslash, non-ASCII text and U+2028 must come back equal through echo, so the
    // reply is not rewritten on the way.
    const nlohmann::ordered_json args{{"text", "é \"'<>\\ \u2028"}, {"n", 1}};
    auto r = call("plugin:probe|echo", args);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, args);

    r = call("plugin:probe|fail");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], "io");
    // A null member of the error value stays present, not dropped.
    EXPECT_TRUE(r.value.contains("retriesLeft"));

    r = call("plugin:probe|later");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, 42);
}

TEST_F(Fixture, RefusedCallsNeverReachThePlugin)
{
    struct Case {
        std::string key;
        std::string window;
        bool own;
        std::string error;
    };
    // A wrong window, own = false, a plug-in with no grant, a command differing only in case, and
    // a key without the "plugin:" prefix all give the same "not allowed" text.
    const std::vector<Case> cases{
        {"plugin:probe|echo", "second", true, "plugin:probe|echo not allowed on window \"second\""},
        {"plugin:probe|echo", "main", false, "plugin:probe|echo not allowed on window \"main\""},
        {"plugin:other|thing", "main", true, "plugin:other|thing not allowed on window \"main\""},
        {"plugin:probe|Echo", "main", true, "plugin:probe|Echo not allowed on window \"main\""},
        {"probe|echo", "main", true, "probe|echo not allowed on window \"main\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto r = call(c.key, {{"x", 1}}, c.window, c.own);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.error);
    }
}

TEST_F(Fixture, PermittedButUnimplementedIsUnknownCommand)
{
    // The key passes the permitted set, but no registered plug-in claims it, so the reply is "not
    // found" rather than "not allowed".
    auto r = call("plugin:menu|popup");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "command plugin:menu|popup not found");
}

TEST_F(Fixture, DroppedOrThrowingCommandsStillAnswerOnce)
{
    // A plug-in that claims a command and never replies, or one that throws, still yields exactly
    // one failed reply; the exception's text is carried in it.
    auto r = call("plugin:probe|drop");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "the command ended without a reply");
    r = call("plugin:probe|throw");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "command plugin:probe|throw failed: boom");
}

TEST_F(Fixture, EventsReachListenersUntilUnlistenOrReload)
{
    // An emit with no listener yet delivers nothing.
    app->handle()->emit("vellum://progress", {{"step", "early"}});
    EXPECT_TRUE(deliveries.empty());

    auto id = call("plugin:event|listen", {{"event", "vellum://progress"}});
    ASSERT_TRUE(id.ok);
    auto id2 = call("plugin:event|listen", {{"event", "vellum://progress"}});
    // Two listeners on one window get distinct ids, yet each emit delivers once to that window.
    // Delivery stops only after both ids are unlistened.
    EXPECT_NE(id.value, id2.value);

    app->handle()->emit("vellum://progress", {{"step", "a \"quoted\" </script> \u2028 step"}});
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].window, "main");
    EXPECT_EQ(deliveries[0].event, "vellum://progress");
    // The payload reaches the backend as JSON text. Parsing it back must give the original string,
    // with quotes, "</script>" and U+2028 intact.
    EXPECT_EQ(nlohmann::ordered_json::parse(deliveries[0].payload)["step"], "a \"quoted\" </script> \u2028 step");

    EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "vellum://progress"}, {"eventId", id.value}}).ok);
    app->handle()->emit("vellum://progress", {{"step", "b"}});
    EXPECT_EQ(deliveries.size(), 2u);
    EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "vellum://progress"}, {"eventId", id2.value}}).ok);
    app->handle()->emit("vellum://progress", {{"step", "c"}});
    EXPECT_EQ(deliveries.size(), 2u);

    call("plugin:event|listen", {{"event", "vellum://pin-request"}});
    // page_reset drops the window's listeners, so the emit after it delivers nothing.
    app->page_reset("main");
    app->handle()->emit("vellum://pin-request", nullptr);
    EXPECT_EQ(deliveries.size(), 2u);

    // An event name containing a space is refused.
    EXPECT_FALSE(call("plugin:event|listen", {{"event", "bad event"}}).ok);
}

TEST_F(Fixture, HandleCarriesIdentityAndPermittedSet)
{
    const auto handle = app->handle();
    EXPECT_EQ(handle->product_name(), "Test App");
    EXPECT_EQ(handle->version(), "1.2.3");
    // The handle's state holds the PermittedSet that the context carried.
    ASSERT_NE(handle->state().get<const PermittedSet>(), nullptr);
    EXPECT_EQ(call("plugin:app|name").value, "Test App");
}

TEST(Builder, WindowFailureFailsTheBuild)
{
    std::vector<RecordingBackend::Delivery> deliveries;
    auto backend = std::make_unique<RecordingBackend>();
    backend->deliveries = &deliveries;
    backend->fail = true;
    // The backend's failure text becomes the build error unchanged.
    auto built = Builder().build(test_context(), std::move(backend));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text(), "no display");
}

TEST(HomeDirectory, HomeCountsOnlyAsAnAbsolutePath)
{
    // The fallback is read from the real password database, so the test holds for whichever user
    // runs it; that user must have an entry.
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string from_database = pw->pw_dir;

    struct Case {
        const char* home; // nullptr: unset
        std::string expected;
    };
    // Only values beginning with '/' are taken as HOME. Empty, relative, ".", "~" and "./..." all
    // fall back to the database, as does an unset HOME.
    const Case cases[] = {
        {"/srv/someone", "/srv/someone"},
        {"/", "/"},
        {nullptr, from_database},
        {"", from_database},
        {"relative/home", from_database},
        {".", from_database},
        {"~", from_database},
        {"./srv/someone", from_database},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home ? c.home : "(unset)");
        const tests::ScopedEnv home("HOME", c.home);
        const auto found = user_home_dir();
        EXPECT_EQ(found.value_or(""), c.expected);
        // Comparing the error text with "" prints the failure's reason in the test output when no
        // home is found.
        EXPECT_EQ(found ? "" : found.error().text(), "");
    }
}

} // namespace
} // namespace vellum::shell
