/*
 * Exercises the plugin's setup and command dispatch through a recording app and a harness that
 * invokes commands by name and hands back their reply. Setup fixes a process-wide client identity
 * and a shared PinState on its first call, and later calls keep both. The PIN commands meet a
 * request_pin running on another thread, so a test first waits for that thread's pin_request_event
 * before it submits. Failures come back as a four-field error record (code, message, retriesLeft,
 * statusCodes). The file-reading commands, the long-running commands and the exception guard are
 * each checked to produce that record.
 */
#include "dispatch/plugin.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dispatch/command_table.h"
#include "ra/client_identity.h"
#include "support/recording_app.h"

namespace vellum::plugin {
namespace {

using json = nlohmann::ordered_json;

TEST(Setup, UserAgentFromProductNameAndVersion)
{
    // Each space becomes one hyphen, so the two spaces in "A  B" give "A--B". The fixed
    // vellum-core/0.1.0 token follows after a space.
    EXPECT_EQ(user_agent_for("Orvalis Tavrin", "0.1.1"), "Orvalis-Tavrin/0.1.1 vellum-core/0.1.0");
    EXPECT_EQ(user_agent_for("A  B", "2"), "A--B/2 vellum-core/0.1.0");
}

TEST(Setup, FirstStateAndIdentityStayInForce)
{
    auto app = std::make_shared<testing::RecordingApp>();
    // No From value is given, so the identity's second field is std::nullopt.
    plugin_setup(*app, std::nullopt);
    auto first = app->state().get<PinState>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(core::ra::client_identity(),
              (core::ra::ClientIdentity{"Orvalis-Tavrin/0.1.1 vellum-core/0.1.0", std::nullopt}));

    // The second setup brings a new name, a new version and a From value. The checks below expect
    // all of them to be ignored, with the first state object and the first identity still in
    // place.
    app->set_identity("Other Name", "9.9");
    plugin_setup(*app, std::string("someone@example.org"));
    EXPECT_EQ(app->state().get<PinState>(), first);
    EXPECT_EQ(core::ra::client_identity().user_agent, "Orvalis-Tavrin/0.1.1 vellum-core/0.1.0");
    EXPECT_EQ(core::ra::client_identity().from, std::nullopt);
}

TEST(Setup, RegisteredPluginIsNamedVellum)
{
    auto p = make_vellum_plugin();
    EXPECT_EQ(p.name, "vellum");
    auto app = std::make_shared<testing::RecordingApp>();
    // Setup through the plugin object reaches the same path as plugin_setup and leaves a PinState
    // in the app's state.
    p.setup(app);
    EXPECT_NE(app->state().get<PinState>(), nullptr);
}

TEST(Dispatch, CancelWithNothingPendingResolvesNull)
{
    testing::PluginHarness h;
    auto reply = h.invoke("cancel_pin_request");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    // Cancelling when no request waits is not an error: the reply resolves ok with a null value.
    EXPECT_TRUE(reply->value.is_null());
}

TEST(Dispatch, SubmitWithNothingPendingRejectsWithTheRecord)
{
    testing::PluginHarness h;
    auto reply = h.invoke("submit_pin", json{{"pin", "1234"}});
    ASSERT_TRUE(reply);
    // Unlike cancel, submit fails when nothing is pending, and it answers with the full error
    // record rather than a bare message.
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value.dump(),
              R"({"code":"pin","message":"PIN error: no PIN request pending","retriesLeft":null,"statusCodes":[]})");
}

TEST(Dispatch, SubmitWithoutPinLeavesThePendingRequestWaiting)
{
    testing::PluginHarness h;
    auto state = h.pin_state();
    // request_pin blocks until a PIN is submitted or the request is cancelled, so it runs on its
    // own thread while this thread plays the page.
    auto waiting = std::async(std::launch::async, [&] { return request_pin(h.app(), *state, {}); });
    // Waiting for the one pin_request_event makes sure the request is pending before either
    // submit. A submit sent any earlier would find nothing pending and fail for that reason
    // instead.
    ASSERT_TRUE(h.app().wait_for_events(pin_request_event, 1));
    // Arguments without a pin are rejected, but the pending request must survive so that a later,
    // correct submit can still answer it.
    auto rejected = h.invoke("submit_pin", json::object());
    ASSERT_TRUE(rejected);
    EXPECT_FALSE(rejected->ok);
    EXPECT_TRUE(state->pending());
    auto ok = h.invoke("submit_pin", json{{"pin", "2468"}});
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->ok);
    // request_pin returns the value from the second, accepted submit.
    auto pin = waiting.get();
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->view(), "2468");
}

TEST(Dispatch, SynchronousCommandsAnswerBeforeTheHandlerReturns)
{
    testing::PluginHarness h;
    for (std::string_view command : {"submit_pin", "cancel_pin_request"}) {
        bool answered = false;
        // The reply callback only sets a flag. So answered being true right after the handler
        // returns shows that the reply was sent from inside the handler. Both commands get the
        // same arguments.
        shell::InvokeMessage m(json{{"pin", "1"}}, h.app_ptr(), [&](shell::InvokeReply) { answered = true; });
        // A true result from the handler means it took the command.
        EXPECT_TRUE(plugin_invoke_handler(h.plugin(), command, m));
        EXPECT_TRUE(answered) << command;
    }
}

TEST(Dispatch, MissingFileFailsWithIoBeforeAnyWork)
{
    testing::PluginHarness h;
    // A path under the temp directory that is never created. All five commands share it, whether
    // their argument is named p12Path or keystorePath.
    const std::string missing = (std::filesystem::temp_directory_path() / "vellum-no-such-keystore.p12").string();
    struct Case {
        std::string command;
        json args;
    };
    const Case cases[] = {
        {"certificate_status", {{"p12Path", missing}, {"p12Password", "x"}, {"environment", "production"}}},
        {"inspect_keystore", {{"keystorePath", missing}, {"p12Password", "x"}}},
        {"resume_certificate_request", {{"keystorePath", missing}, {"p12Password", "x"}}},
        {"complete_etk", {{"keystorePath", missing}, {"p12Password", "x"}}},
        {"activate_etk", {{"p12Path", missing}, {"p12Password", "x"}, {"environment", "acceptance"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto reply = h.invoke(c.command, c.args);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(
            reply->value.dump(),
            R"({"code":"io","message":"io error: No such file or directory","retriesLeft":null,"statusCodes":[]})");
    }
    // None of the commands emitted an event. This is how the test sees that each one failed on the
    // read, before it prompted or did any other work.
    EXPECT_TRUE(h.app().events().empty());
}

// The commands that need no card or network (those are driven by their own tests).
TEST(Dispatch, LongCommandsAnswerThroughTheMessage)
{
    testing::PluginHarness h;
    const auto home = std::filesystem::temp_directory_path() / "vellum-dispatch-home";
    std::filesystem::create_directories(home);
    // A home directory is set so that commands which look under home have a real directory to look
    // in.
    h.app().set_home(home);
    const auto file = std::filesystem::temp_directory_path() / "vellum-dispatch-test.p12";
    // The file exists, but it holds only the five characters "bytes" and is not a keystore.
    std::ofstream(file) << "bytes";
    const std::string path = file.string();
    const std::pair<std::string, json> calls[] = {
        {"resume_certificate_request", {{"keystorePath", path}, {"p12Password", "pw"}}},
        {"certificate_status", {{"p12Path", path}, {"p12Password", "pw"}, {"environment", "production"}}},
        {"inspect_keystore", {{"keystorePath", path}, {"p12Password", "pw"}}},
        {"list_pending_requests", json::object()},
        {"discard_pending_request", {{"keystorePath", path}}},
        {"activate_etk", {{"p12Path", path}, {"p12Password", "pw"}, {"environment", "acceptance"}}},
        {"complete_etk", {{"keystorePath", path}, {"p12Password", "pw"}}},
    };
    for (const auto& [command, args] : calls) {
        SCOPED_TRACE(command);
        auto reply = h.invoke(command, args);
        ASSERT_TRUE(reply);
        // Each body answers with its own reply; what matters here is that one arrives, and
        // that it is a value or an error record, never the shell's decoding text.
        EXPECT_FALSE(!reply->ok && reply->value.is_string()) << reply->value.dump();
        if (!reply->ok) {
            // An error reply must be the four-field record, never a bare string.
            EXPECT_EQ(reply->value.size(), 4u);
        }
    }
    std::filesystem::remove(file);
    std::filesystem::remove_all(home);
}

// The page's answers, as the harness gives them: in order, "cancel" cancels, none left cancels.
TEST(Harness, AnswersPinRequestsThroughTheCommands)
{
    testing::PluginHarness h;
    // Answers are taken in order. The first request gets 1234, the second meets "cancel" and is
    // cancelled, and the third finds the list empty and is cancelled too.
    h.answer_pins({"1234", "cancel"});
    auto provider = make_pin_provider(h.app_ptr(), h.pin_state());
    auto first = provider->ask({core::eid::EidKey::authentication, std::nullopt});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->view(), "1234");
    EXPECT_EQ(provider->ask({core::eid::EidKey::non_repudiation, std::nullopt}).error(),
              core::CoreError::pin_cancelled());
    EXPECT_EQ(provider->ask({core::eid::EidKey::non_repudiation, 2}).error(), core::CoreError::pin_cancelled());
    // Each ask emits one request event. The non_repudiation key is shown to the page as
    // "signature", and a retry count passed to ask appears as retriesLeft.
    EXPECT_EQ(h.app().payloads(pin_request_event),
              (std::vector<std::string>{R"({"purpose":"authentication","retriesLeft":null})",
                                        R"({"purpose":"signature","retriesLeft":null})",
                                        R"({"purpose":"signature","retriesLeft":2})"}));
    // Every request was answered, so none stays pending.
    EXPECT_FALSE(h.pin_state()->pending());
}

TEST(Dispatch, GuardTurnsAnEscapedExceptionIntoATaskError)
{
    std::optional<shell::InvokeReply> reply;
    // No app is given; the guard answers through the message's callback alone.
    shell::InvokeMessage m(json::object(), nullptr, [&](shell::InvokeReply r) { reply = std::move(r); });
    // The exception escapes the body. Both the task number 7 and the exception's text must reach
    // the error message below, under the code "task".
    detail::guarded_call(m, 7, [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value.at("code"), "task");
    EXPECT_EQ(reply->value.at("message"), "background task failed: task 7 panicked with message \"boom\"");
}

} // namespace
} // namespace vellum::plugin
