// The request and renewal commands' step after the submission (the answer into the
// checkpoint, then the fetch), and the resume and discard commands through the plug-in, against
// the simulator over real HTTPS on loopback, with the pauses between getCertificate attempts
// recorded instead of slept.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/outcome.h"
#include "commands/submission.h"
#include "crypto/keystore_reader.h"
#include "fetch_fixture.h"
#include "flow/pending.h"
#include "flow/request.h"
#include "keystore/checkpoint.h"
#include "keystore/final_keystore.h"
#include "keystore/names.h"
#include "support/recording_app.h"

namespace vellum::sim::testing {
namespace {

namespace flow = core::flow;
using core::Environment;
using std::chrono::milliseconds;

class FetchStageTest : public SimulatedFetchTest {
protected:
    // The commands' road from a submitted request: its checkpoint as the request flow writes it
    // before sending, then fetch_submitted with the answer.
    flow::FlowOutcome checkpoint_and_fetch(const flow::CertificateRequest& answered, plugin::testing::RecordingApp& app,
                                           std::optional<plugin::Checkpoint>& slot, const flow::Pause& pause)
    {
        flow::CertificateRequest before = answered;
        before.automatically_validated.reset();
        before.warnings.clear();
        auto written = plugin::write_checkpoint(app, before, m_password);
        EXPECT_TRUE(written) << written.error().message();
        slot = std::move(written.value());
        return plugin::fetch_submitted(flow::Submission{answered, std::nullopt}, *slot, m_password, progress(),
                                       Environment::production, app, pause);
    }
};

// After the submission: a request without a usable answer stays pending as checkpointed, one
// answered has the answer in its sidecar and is fetched only when validated at once.
TEST_F(FetchStageTest, FetchSubmittedUsesTheRequestPolicy)
{
    struct Case {
        const char* name;
        bool manual;
        bool answered;
        unsigned attempts;
    };
    const Case cases[] = {
        {"validated at once: the answer recorded, then 20 attempts 3 s apart", false, true, 20},
        {"manual validation: the answer recorded, not fetched", true, true, 0},
        {"no usable answer: pending as checkpointed, not fetched", false, false, 0},
    };
    const core::CoreError unanswered = core::CoreError::transport("SOAP call to x failed: Empty reply from server");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        auto app = std::make_shared<plugin::testing::RecordingApp>(home.path());
        control_post("/sim/injections", {{"operation", "generateCertificate"},
                                         {"kind", "warnings"},
                                         {"details", {{{"code", "ANTI_PATTERN"}, {"message", "m"}}}}});
        const auto answered = submit(100, c.manual);
        ASSERT_EQ(answered.warnings.size(), 1u);
        flow::CertificateRequest before = answered;
        before.automatically_validated.reset();
        before.warnings.clear();
        auto slot = plugin::write_checkpoint(*app, before, m_password);
        ASSERT_TRUE(slot) << slot.error().message();
        const auto checkpointed = slot->record;
        m_pauses.clear();
        m_steps.clear();
        const auto outcome = plugin::fetch_submitted(
            flow::Submission{c.answered ? answered : before,
                             c.answered ? std::nullopt : std::optional<core::CoreError>(unanswered)},
            *slot, m_password, progress(), Environment::production, *app, recorder());
        ASSERT_TRUE(std::holds_alternative<flow::PendingOutcome>(outcome));
        const auto& pending = std::get<flow::PendingOutcome>(outcome);
        if (!c.answered) {
            EXPECT_EQ(pending.reason, flow::PendingReason::not_delivered);
            EXPECT_EQ(pending.detail, unanswered.message());
        } else {
            EXPECT_EQ(pending.reason,
                      c.manual ? flow::PendingReason::manual_validation : flow::PendingReason::not_delivered);
        }

        // The sidecar on disk is the record the reply describes.
        const auto side = core::flow::read_sidecar_json(read_text(plugin::sidecar_path(slot->path)));
        ASSERT_TRUE(side) << side.error().message();
        EXPECT_EQ(*side, slot->record);
        EXPECT_EQ(side->public_key_identifier, m_pki);
        if (c.answered) {
            EXPECT_EQ(side->automatically_validated, !c.manual);
            ASSERT_EQ(side->warnings.size(), 1u);
            EXPECT_EQ(side->warnings[0].code, "ANTI_PATTERN");
        } else {
            EXPECT_EQ(*side, checkpointed);
            EXPECT_EQ(side->automatically_validated, std::nullopt);
            EXPECT_TRUE(side->warnings.empty());
        }
        if (c.attempts == 0) {
            EXPECT_EQ(get_certificate_calls(), 0u);
            EXPECT_TRUE(m_pauses.empty());
            EXPECT_TRUE(m_steps.empty());
        } else {
            expect_polled(c.attempts, milliseconds(3000));
        }
    }
}

TEST_F(FetchStageTest, ResumeCommandUsesTheResumePolicy)
{
    struct Case {
        const char* name;
        int deliver_after;
        const char* status;
        const char* reason;
    };
    const Case cases[] = {
        {"delivered at the fifth attempt", 4, "issued", nullptr},
        {"not delivered within five attempts", 5, "pending", "not_delivered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        auto app = std::make_shared<plugin::testing::RecordingApp>(home.path());
        plugin::PluginOptions options;
        options.fetch_pause = recorder();
        plugin::testing::PluginHarness h(std::move(options), app);
        const auto submitted = submit(c.deliver_after);
        auto slot = plugin::write_checkpoint(*app, submitted, m_password);
        ASSERT_TRUE(slot) << slot.error().message();
        slot->claim.reset(); // the command that checkpointed has ended
        m_pauses.clear();
        const auto reply = h.invoke("resume_certificate_request",
                                    {{"keystorePath", slot->path.string()}, {"p12Password", m_password.view()}});
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->ok) << reply->value.dump();
        EXPECT_EQ(reply->value.at("status"), c.status) << reply->value.dump();
        if (c.reason) {
            EXPECT_EQ(reply->value.at("reason"), c.reason);
            EXPECT_EQ(reply->value.at("detail"), kNotYet);
        }
        expect_polled(5, milliseconds(3000));
    }
}

// A delivered certificate that certifies another key is no certificate of this request: no ETK
// is registered with it, and the request stays pending with its files as they were, to be
// resumed once eHealth delivers the right one.
TEST_F(FetchStageTest, ACertificateForAnotherKeyLeavesTheRequestPending)
{
    TempDir home;
    auto app = std::make_shared<plugin::testing::RecordingApp>(home.path());
    const auto submitted = submit(0);
    control_post("/sim/injections", {{"operation", "getCertificate"}, {"kind", "other_key_certificate"}});
    std::optional<plugin::Checkpoint> slot;
    const auto outcome = checkpoint_and_fetch(submitted, *app, slot, recorder());
    ASSERT_TRUE(slot);
    std::ifstream in(slot->path, std::ios::binary);
    const std::vector<std::uint8_t> before{std::istreambuf_iterator<char>(in), {}};
    const auto finished = plugin::finish_outcome(outcome, slot->path, slot->record, *app);
    ASSERT_TRUE(finished) << finished.error().message();
    const auto* pending = std::get_if<plugin::PendingRequestOutcome>(&*finished);
    ASSERT_NE(pending, nullptr) << "a certificate for another key was taken as this request's";
    EXPECT_EQ(pending->reason, flow::PendingReason::not_delivered);
    EXPECT_EQ(pending->detail, "protocol error: getCertificate delivered a certificate for another key");
    std::ifstream after_in(slot->path, std::ios::binary);
    const std::vector<std::uint8_t> after{std::istreambuf_iterator<char>(after_in), {}};
    EXPECT_EQ(after, before);
    EXPECT_TRUE(std::filesystem::exists(plugin::sidecar_path(slot->path)));
    const auto r = https_get(m_sim->port(), m_sim->ca_file(), "/sim/state");
    for (const auto& c : nlohmann::json::parse(r.body).at("certificates"))
        if (c.at("public_key_identifier") == m_pki) {
            EXPECT_EQ(c.at("etk").value("status", ""), "") << "an ETK registration was started";
        }
}

// An ETK token whose certificate certifies another key is no token of this registration: the
// keystore keeps the certificate that was registered, which pairs with the ETK key.
TEST_F(FetchStageTest, AnEtkTokenForAnotherKeyKeepsTheRegisteredCertificate)
{
    TempDir home;
    auto app = std::make_shared<plugin::testing::RecordingApp>(home.path());
    const auto submitted = submit(0);
    control_post("/sim/injections",
                 {{"operation", "completeETKregistration"}, {"kind", "bad_etk"}, {"variant", "other_key"}});
    std::optional<plugin::Checkpoint> slot;
    const auto outcome = checkpoint_and_fetch(submitted, *app, slot, recorder());
    const auto* issued = std::get_if<flow::IssuedKeystore>(&outcome);
    ASSERT_NE(issued, nullptr) << std::get<flow::PendingOutcome>(outcome).detail.value_or("");
    const auto contents = core::crypto::inspect_keystore_file(issued->keystore, m_password.view());
    ASSERT_TRUE(contents) << contents.error().message();
    const auto* inside = std::get_if<core::crypto::IssuedContents>(&*contents);
    ASSERT_NE(inside, nullptr);
    EXPECT_TRUE(inside->has_etk) << "the ETK key was paired with a certificate of another key";
}

// The same pending request resumed in two windows at once: the second waits for the first,
// finds its keystore completed and registers no second ETK (whose key the first window's
// keystore would not hold).
TEST_F(FetchStageTest, AResumeInTwoWindowsAtOnceCompletesTheRequestOnce)
{
    TempDir home;
    auto app = std::make_shared<plugin::testing::RecordingApp>(home.path());
    const auto submitted = submit(1); // delivered from the second getCertificate on
    auto slot = plugin::write_checkpoint(*app, submitted, m_password);
    ASSERT_TRUE(slot) << slot.error().message();
    slot->claim.reset(); // the command that checkpointed has ended
    const nlohmann::ordered_json args = {{"keystorePath", slot->path.string()}, {"p12Password", m_password.view()}};

    plugin::PluginOptions quick;
    quick.fetch_pause = [](milliseconds) {};
    plugin::testing::PluginHarness second(std::move(quick), app);
    std::optional<std::future<shell::InvokeReply>> other;
    plugin::PluginOptions options;
    options.fetch_pause = [&](milliseconds) {
        // While the first window waits between two attempts, the other one starts.
        if (!other) {
            other = second.start("resume_certificate_request", args);
            if (other)
                (void)other->wait_for(std::chrono::seconds(2));
        }
    };
    plugin::testing::PluginHarness first(std::move(options), app);
    const auto reply = first.invoke("resume_certificate_request", args);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const shell::InvokeReply later = other->get();

    EXPECT_TRUE(reply->ok) << reply->value.value("message", "");
    EXPECT_EQ(reply->value.value("status", ""), "issued");
    EXPECT_FALSE(later.ok) << "the second window completed the request again";
    EXPECT_EQ(later.value.value("code", ""), "keystore_completed") << later.value.value("message", "");
    EXPECT_FALSE(std::filesystem::exists(plugin::sidecar_path(slot->path)));
}

// A request still fetching its certificate is listed as pending in another window, which may
// resume or discard it: either waits for the request's own command and finds its keystore
// completed. The keystore, the only copy of the issued certificate's key, stays.
TEST_F(FetchStageTest, AnotherWindowWaitsForTheRequestStillFetching)
{
    struct Case {
        const char* command;
        bool with_password;
        const char* code;
    };
    for (const Case& c : {Case{"resume_certificate_request", true, "keystore_completed"},
                          Case{"discard_pending_request", false, "other"}}) {
        SCOPED_TRACE(c.command);
        TempDir home;
        auto app = std::make_shared<plugin::testing::RecordingApp>(home.path());
        const auto submitted = submit(1); // delivered from the second getCertificate on
        plugin::PluginOptions quick;
        quick.fetch_pause = [](milliseconds) {};
        plugin::testing::PluginHarness other_window(std::move(quick), app);

        std::optional<plugin::Checkpoint> slot;
        std::optional<std::future<shell::InvokeReply>> other;
        const flow::Pause pause = [&](milliseconds) {
            if (!other) {
                nlohmann::ordered_json args = {{"keystorePath", slot->path.string()}};
                if (c.with_password)
                    args["p12Password"] = m_password.view();
                other = other_window.start(c.command, args);
                if (other)
                    (void)other->wait_for(std::chrono::seconds(2));
            }
        };
        const auto outcome = checkpoint_and_fetch(submitted, *app, slot, pause);
        ASSERT_TRUE(std::holds_alternative<flow::IssuedKeystore>(outcome)) << "the request did not get its certificate";
        ASSERT_TRUE(slot);
        const auto path = slot->path;
        const auto finished = plugin::finish_outcome(outcome, path, slot->record, *app);
        ASSERT_TRUE(finished) << finished.error().message();
        ASSERT_TRUE(other);
        EXPECT_EQ(other->wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << "the other window did not wait for the request";
        slot.reset(); // the request's command ends
        ASSERT_EQ(other->wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const shell::InvokeReply later = other->get();
        EXPECT_FALSE(later.ok) << "the other window acted on a completed request";
        EXPECT_EQ(later.value.value("code", ""), c.code) << later.value.dump();
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> kept{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(kept, std::get<flow::IssuedKeystore>(outcome).keystore) << "the issued keystore is gone";
    }
}

// The moment a discard finds the final keystore under the name while its sidecar is still
// there: the discard waits for the command that wrote it, then leaves it.
TEST_F(FetchStageTest, ADiscardThatFindsTheFinalKeystoreBeforeItsSidecarIsGoneLeavesIt)
{
    TempDir home;
    auto app = std::make_shared<plugin::testing::RecordingApp>(home.path());
    const auto submitted = submit(0);
    std::optional<plugin::Checkpoint> slot;
    const auto outcome = checkpoint_and_fetch(submitted, *app, slot, recorder());
    ASSERT_TRUE(std::holds_alternative<flow::IssuedKeystore>(outcome));
    ASSERT_TRUE(slot);
    const auto path = slot->path;
    const auto& issued = std::get<flow::IssuedKeystore>(outcome);

    // The final keystore has its name; the checkpoint's claim is on the file it replaced.
    std::optional<plugin::FileClaim> final_claim;
    ASSERT_TRUE(plugin::write_keystore_atomically(issued, path, &final_claim));
    slot->claim.reset();
    plugin::testing::PluginHarness other_window({}, app);
    auto other = other_window.start("discard_pending_request", {{"keystorePath", path.string()}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the discard did not wait for the command that wrote the final keystore";
    std::filesystem::remove(plugin::sidecar_path(path));
    final_claim.reset();
    ASSERT_EQ(other->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const shell::InvokeReply later = other->get();
    EXPECT_FALSE(later.ok) << "a completed request was discarded";
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> kept{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(kept, issued.keystore) << "the issued keystore is gone";
}

} // namespace
} // namespace vellum::sim::testing
