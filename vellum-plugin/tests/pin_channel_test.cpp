/*
 * These tests exercise the PIN channel. request_pin sends a pin_request_event with a
 * purpose/retries payload to the app, then blocks in a wait on a PinReceiver with a 120 s timeout.
 * submit_pin delivers into the shared PinState slot, and cancel_pin_request empties it. A cancel,
 * a timeout or displacement by a newer request ends the request with pin_cancelled, and a submit
 * with nothing pending or after the receiver closed fails with a PIN error. The fixture runs each
 * request on its own thread and uses the emitted event as the sign that the request is pending
 * before the test submits or cancels.
 */
#include "base/pin_channel.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/recording_app.h"

namespace vellum::plugin {
namespace {

using core::eid::EidKey;
using core::eid::PinRequest;
using namespace std::chrono_literals;

// A wait that records what it was asked for and ends at once without a PIN, as if the
// 120 s had passed.
struct TimedOutWait {
    // The vector is shared, so any copy of the functor made inside request_pin records into the
    // same list the test reads afterwards.
    std::shared_ptr<std::vector<std::chrono::milliseconds>> timeouts =
        std::make_shared<std::vector<std::chrono::milliseconds>>();
    std::optional<core::SecretString> operator()(PinReceiver&, std::chrono::milliseconds timeout) const
    {
        timeouts->push_back(timeout);
        return std::nullopt;
    }
};

struct Fixture : ::testing::Test {
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
    std::shared_ptr<PinState> state = std::make_shared<PinState>();

    // Starts a request on a thread of its own and waits until it is pending.
    std::future<core::Result<core::SecretString>> start_request(PinRequest request, std::size_t nth = 1)
    {
        // The request is captured by value because the calling frame's argument may be gone before
        // the thread starts.
        auto f = std::async(std::launch::async, [this, request] { return request_pin(*app, *state, request); });
        // nth counts every pin_request_event emitted on this app, so a second concurrent request
        // waits for 2.
        EXPECT_TRUE(app->wait_for_events(pin_request_event, nth));
        return f;
    }
};

TEST_F(Fixture, SubmitWithNothingPendingFails)
{
    auto r = submit_pin(*state, core::SecretString("1234"));
    ASSERT_FALSE(r);
    // A failed submit serialises with code "pin", a null retriesLeft and empty statusCodes.
    EXPECT_EQ(error_to_json(r.error()).dump(),
              R"({"code":"pin","message":"PIN error: no PIN request pending","retriesLeft":null,"statusCodes":[]})");
}

TEST_F(Fixture, CancelWithNothingPendingIsFine)
{
    // Cancelling with no request pending is a no-op and raises no error.
    cancel_pin_request(*state);
    EXPECT_FALSE(state->pending());
}

TEST_F(Fixture, SubmittedPinReachesTheRequest)
{
    auto f = start_request({EidKey::non_repudiation, std::nullopt});
    EXPECT_TRUE(state->pending());
    ASSERT_TRUE(submit_pin(*state, core::SecretString("1234")));
    auto pin = f.get();
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->view(), "1234");
    EXPECT_FALSE(state->pending());
    // A non_repudiation key is announced to the page with the purpose "signature".
    EXPECT_EQ(app->payloads(pin_request_event),
              (std::vector<std::string>{R"({"purpose":"signature","retriesLeft":null})"}));
}

TEST(PinPayload, PurposeAndRetries)
{
    struct Case {
        PinRequest request;
        std::string text;
    };
    const Case cases[] = {
        {{EidKey::authentication, std::nullopt}, R"({"purpose":"authentication","retriesLeft":null})"},
        {{EidKey::non_repudiation, std::nullopt}, R"({"purpose":"signature","retriesLeft":null})"},
        {{EidKey::authentication, 2}, R"({"purpose":"authentication","retriesLeft":2})"},
        {{EidKey::non_repudiation, 0}, R"({"purpose":"signature","retriesLeft":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pin_request_payload(c.request).dump(), c.text);
    }
}

TEST_F(Fixture, CancelEndsTheWaitingRequestAtOnce)
{
    auto f = start_request({EidKey::authentication, std::nullopt});
    cancel_pin_request(*state);
    // The 10 s bound turns a cancel that fails to wake the waiting thread into a test failure
    // rather than an endless wait.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), core::CoreError::pin_cancelled());
    // The cancel has emptied the slot, so a later submit reports nothing pending.
    auto late = submit_pin(*state, core::SecretString("1234"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "PIN error: no PIN request pending");
}

TEST_F(Fixture, NoAnswerWaitsTheFullTimeoutThenCancels)
{
    TimedOutWait wait;
    auto r = request_pin(*app, *state, {EidKey::authentication, std::nullopt}, wait);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), core::CoreError::pin_cancelled());
    // The default timeout reaches the wait exactly once, as 120 s.
    EXPECT_EQ(*wait.timeouts, (std::vector<std::chrono::milliseconds>{120s}));
    EXPECT_FALSE(state->pending());
    // Only the request event is emitted; giving up after the timeout sends nothing further.
    EXPECT_EQ(app->event_names(), (std::vector<std::string>{"vellum://pin-request"}));
}

TEST_F(Fixture, RealWaitEndsAfterItsTimeoutAndUnboundedWaitStillGetsThePin)
{
    auto channel_state = std::make_shared<PinState>();
    // A short real wait: nothing arrives, the request is cancelled and the slot is empty.
    auto r = request_pin(*app, *channel_state, {},
                         [](PinReceiver& rx, std::chrono::milliseconds) { return wait_for_pin(rx, 1ms); });
    EXPECT_FALSE(r);
    EXPECT_FALSE(channel_state->pending());
    // A timeout too large for the clock waits without limit and still delivers.
    auto f = std::async(std::launch::async, [&] {
        return request_pin(*app, *channel_state, {}, [](PinReceiver& rx, std::chrono::milliseconds) {
            return wait_for_pin(rx, std::chrono::milliseconds::max());
        });
    });
    // 2, because the short request above already emitted one event on this app.
    ASSERT_TRUE(app->wait_for_events(pin_request_event, 2));
    ASSERT_TRUE(submit_pin(*channel_state, core::SecretString("0000")));
    auto pin = f.get();
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->view(), "0000");
}

TEST_F(Fixture, SubmitAfterTheRequestGaveUpIsTooLate)
{
    // The request's receiver closes while its sender is still in the slot.
    auto r = request_pin(*app, *state, {}, [&](PinReceiver& rx, std::chrono::milliseconds) {
        EXPECT_FALSE(rx.close());
        // The slot still holds a sender whose receiver is closed, so the submit reports an expired
        // request, not an absent one.
        auto late = submit_pin(*state, core::SecretString("1234"));
        EXPECT_FALSE(late);
        if (!late) {
            EXPECT_EQ(late.error().message(), "PIN error: the PIN request already expired");
        }
        return std::optional<core::SecretString>{};
    });
    EXPECT_FALSE(r);
    EXPECT_FALSE(state->pending());
}

TEST_F(Fixture, APinThatArrivesAsTheWaitEndsIsUsed)
{
    // The PIN enters the slot during the wait while the wait itself returns nothing, so
    // request_pin must check the receiver again after the wait before it gives up.
    auto r = request_pin(*app, *state, {}, [&](PinReceiver&, std::chrono::milliseconds) {
        EXPECT_TRUE(submit_pin(*state, core::SecretString("9999")));
        return std::optional<core::SecretString>{}; // the wait ended just before the PIN came in
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->view(), "9999");
}

TEST_F(Fixture, NewerRequestDisplacesTheOlderWhichDoesNotCancelIt)
{
    auto older = start_request({EidKey::authentication, std::nullopt}, 1);
    // Starting the newer request displaces the older one, which ends with pin_cancelled. Its
    // cleanup must leave the newer request's slot in place.
    auto newer = start_request({EidKey::non_repudiation, std::nullopt}, 2);
    ASSERT_EQ(older.wait_for(10s), std::future_status::ready);
    auto older_result = older.get();
    ASSERT_FALSE(older_result);
    EXPECT_EQ(older_result.error(), core::CoreError::pin_cancelled());
    // The displaced request's give-up left the newer one pending.
    EXPECT_TRUE(state->pending());
    ASSERT_TRUE(submit_pin(*state, core::SecretString("4321")));
    auto pin = newer.get();
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->view(), "4321");
}

TEST_F(Fixture, ProviderAsksThroughTheChannel)
{
    // The provider's ask goes through request_pin on the same app and state, so the retries count
    // shows up in the event payload.
    auto provider = make_pin_provider(app, state);
    auto f = std::async(std::launch::async, [&] { return provider->ask({EidKey::authentication, 2}); });
    ASSERT_TRUE(app->wait_for_events(pin_request_event, 1));
    EXPECT_EQ(app->payloads(pin_request_event),
              (std::vector<std::string>{R"({"purpose":"authentication","retriesLeft":2})"}));
    ASSERT_TRUE(submit_pin(*state, core::SecretString("1111")));
    auto pin = f.get();
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->view(), "1111");
}

} // namespace
} // namespace vellum::plugin
