// The product's certificate fetch against the simulator over real HTTPS on loopback, with the
// pauses between getCertificate attempts recorded instead of slept: how many attempts the
// policies allow, how long each pause is, that a pause falls only between two attempts, and
// the outcome.

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fetch_fixture.h"
#include "flow/pending.h"
#include "flow/request.h"

namespace vellum::sim::testing {
namespace {

namespace flow = core::flow;
using core::Environment;
using std::chrono::milliseconds;

using FetchStageTest = SimulatedFetchTest;

// When nothing is delivered the fetch reports only its first step; none of the keystore steps
// appear.
const std::vector<std::string> kNotDeliveredSteps = {"fetching_certificate"};
const std::vector<std::string> kIssuedSteps = {"fetching_certificate", "etk_start", "etk_complete", "building_p12",
                                               "done"};

TEST_F(FetchStageTest, PolicyBoundsAttemptsAndPauses)
{
    // Pins the two policies' numbers, which the cases below rely on: 20 attempts for a request, 5
    // for a resume, 3000 ms apart.
    EXPECT_EQ(flow::request_fetch_policy.interval, milliseconds(3000));
    EXPECT_EQ(flow::request_fetch_policy.max_attempts, 20u);
    EXPECT_EQ(flow::resume_fetch_policy.interval, milliseconds(3000));
    EXPECT_EQ(flow::resume_fetch_policy.max_attempts, 5u);

    struct Case {
        const char* name;
        flow::FetchPolicy policy;
        int deliver_after;
        unsigned attempts;
        bool issued;
    };
    // A request delivered after k calls takes k+1 attempts as long as k+1 stays within the policy.
    // When k equals max_attempts, as in the last case with 5, every attempt is spent and the
    // outcome stays pending.
    const Case cases[] = {
        {"request, delivered at once", flow::request_fetch_policy, 0, 1, true},
        {"request, delivered at the fifth attempt", flow::request_fetch_policy, 4, 5, true},
        {"request, delivered at the last attempt", flow::request_fetch_policy, 19, 20, true},
        {"request, never delivered", flow::request_fetch_policy, 100, 20, false},
        {"resume, delivered at the last attempt", flow::resume_fetch_policy, 4, 5, true},
        {"resume, never delivered", flow::resume_fetch_policy, 5, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case submits a new key, so the simulator counts calls for that key alone; the
        // records are cleared after submit so only this fetch's pauses and steps remain.
        const auto submitted = submit(c.deliver_after);
        m_pauses.clear();
        m_steps.clear();
        // The recorder stands in for the pause, so the 19 pauses of an undelivered request are
        // recorded, not slept.
        const auto outcome = flow::fetch_certificate(flow::make_certificate_fetch(submitted), c.policy, m_password,
                                                     progress(), Environment::production, recorder());
        expect_polled(c.attempts, c.policy.interval);
        if (c.issued) {
            // On failure the message shows the pending detail that came back instead.
            ASSERT_TRUE(std::holds_alternative<flow::IssuedKeystore>(outcome))
                << std::get<flow::PendingOutcome>(outcome).detail.value_or("");
            EXPECT_EQ(std::get<flow::IssuedKeystore>(outcome).public_key_identifier, submitted.public_key_identifier);
            EXPECT_EQ(m_steps, kIssuedSteps);
        } else {
            ASSERT_TRUE(std::holds_alternative<flow::PendingOutcome>(outcome));
            const auto& pending = std::get<flow::PendingOutcome>(outcome);
            EXPECT_EQ(pending.reason, flow::PendingReason::not_delivered);
            EXPECT_EQ(pending.detail, kNotYet);
            EXPECT_EQ(m_steps, kNotDeliveredSteps);
        }
    }
}

} // namespace
} // namespace vellum::sim::testing
