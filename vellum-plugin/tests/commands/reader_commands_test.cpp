// list_readers and read_eid_identity through the plug-in, over a simulated PC/SC service.
#include <gtest/gtest.h>

#include "support/recording_app.h"
#include "virtual_card_fixture.h"

namespace vellum::plugin {
namespace {

using core::eid::Bytes;
using core::eid::testing::SimCard;
using core::eid::testing::SimPlatform;
namespace ve = vellum::tools::virtual_eid;

// A simulated service for the commands of one test.
struct SimulatedPcsc {
    // One simulated PC/SC service per test. options() hands its platform to the plug-in, and
    // readers and cards are added through `sim.pcsc`. Readers added after the harness is built
    // still appear in list_readers, as ReadersInTheirOrder relies on.
    SimPlatform sim;
    // The plug-in's options with the simulated service behind its commands.
    [[nodiscard]] PluginOptions options() const
    {
        PluginOptions options;
        options.card_platform = sim.platform();
        return options;
    }

    // Builds a virtual eID card on the shared RSA test PKI and puts it in the named reader. Each
    // APDU sent to that reader goes to the card's process. The lambda holds the shared_ptr, so the
    // card outlives this call. The card is returned so a test can set its faults.
    std::shared_ptr<ve::VirtualEidCard> insert_card(const std::string& reader, ve::Identity identity = {})
    {
        auto card = std::make_shared<ve::VirtualEidCard>(
            ve::share_card_pki(core::eid::testing::shared_pki(ve::KeyType::rsa)), std::move(identity), "1234",
            Bytes(ve::atr_20.begin(), ve::atr_20.end()));
        sim.pcsc->insert(reader,
                         SimCard{card->atr(), false, [card](const Bytes& apdu) { return card->process(apdu); }});
        return card;
    }
};

// Shape of every failure reply these commands give here: a code, a message, `retriesLeft` null and
// an empty `statusCodes` array.
nlohmann::ordered_json error_record(std::string code, std::string message)
{
    return {{"code", std::move(code)},
            {"message", std::move(message)},
            {"retriesLeft", nullptr},
            {"statusCodes", nlohmann::ordered_json::array()}};
}

TEST(ListReadersCommand, ReadersInTheirOrder)
{
    SimulatedPcsc pcsc;
    testing::PluginHarness h(pcsc.options());
    // With no readers, list_readers succeeds with an empty array rather than failing.
    auto none = h.invoke("list_readers");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->ok);
    EXPECT_EQ(none->value, nlohmann::ordered_json::array());

    pcsc.sim.pcsc->add_reader("Virtual PCD 00 00");
    // The bytes \xE9 and \xE8 on their own are not valid UTF-8. The expected reply shows each one
    // turned into one U+FFFD replacement character, and the rest of the name kept.
    pcsc.sim.pcsc->add_reader("Lecteur \xE9\xE8 01");
    auto two = h.invoke("list_readers");
    ASSERT_TRUE(two);
    EXPECT_TRUE(two->ok);
    EXPECT_EQ(two->value, (nlohmann::ordered_json{"Virtual PCD 00 00", "Lecteur \uFFFD\uFFFD 01"}));
    // Every command must release the PC/SC context it established, even on success.
    EXPECT_EQ(pcsc.sim.pcsc->contexts_open, 0);
    // Listing readers emits no events to the app.
    EXPECT_TRUE(h.app().event_names().empty());
}

TEST(ListReadersCommand, PcscFailures)
{
    SimulatedPcsc pcsc;
    testing::PluginHarness h(pcsc.options());
    // Makes establishing the context fail. The reply is a "card" error whose message adds the text
    // for this status after the step that failed.
    pcsc.sim.pcsc->establish_error = 0x8010001D;
    auto no_service = h.invoke("list_readers");
    ASSERT_TRUE(no_service);
    EXPECT_FALSE(no_service->ok);
    EXPECT_EQ(no_service->value,
              error_record("card", "card error: failed to establish PC/SC context: The Smart card resource manager is "
                                   "not running"));

    // establish_error is cleared so that only the listing step fails in the second call.
    pcsc.sim.pcsc->establish_error = 0;
    pcsc.sim.pcsc->next_list_error = 0x80100006;
    auto failed = h.invoke("list_readers");
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->value,
              error_record("card", "card error: failed to list readers: Not enough memory available to complete this "
                                   "command"));
}

TEST(ReadEidIdentityCommand, TheIdentityRecord)
{
    struct Case {
        std::optional<std::string> middle_name;
    };
    // One case with no middle name and one with a middle name. A missing middle name must come out
    // as JSON null, never as an absent key.
    for (const Case& c : {Case{std::nullopt}, Case{"Jeanne"}}) {
        SCOPED_TRACE(c.middle_name.value_or("(none)"));
        SimulatedPcsc pcsc;
        pcsc.sim.pcsc->add_reader("Virtual PCD 00 00");
        ve::Identity identity;
        identity.middle_name = c.middle_name;
        // Only the middle name is set. The other expected fields are the defaults of ve::Identity.
        pcsc.insert_card("Virtual PCD 00 00", identity);
        testing::PluginHarness h(pcsc.options());
        auto reply = h.invoke("read_eid_identity");
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->ok) << reply->value.dump();
        EXPECT_EQ(reply->value,
                  (nlohmann::ordered_json{{"ssin", "85073003328"},
                                          {"lastName", "Peeters"},
                                          {"firstNames", "Alice Marie"},
                                          {"middleName", c.middle_name ? nlohmann::ordered_json(*c.middle_name)
                                                                       : nlohmann::ordered_json(nullptr)},
                                          {"cardNumber", "592123456789"}}));
        // A successful read emits no events either.
        EXPECT_TRUE(h.app().event_names().empty());
        // Released with a reset inside a transaction of its own, context and all.
        EXPECT_EQ(pcsc.sim.pcsc->last_calls(3), core::eid::testing::SimPcsc::release_calls);
        // The context must also be closed once the card is released.
        EXPECT_EQ(pcsc.sim.pcsc->contexts_open, 0);
    }
}

TEST(ReadEidIdentityCommand, WaitFailuresAreTheirCodes)
{
    {
        // No reader at all: the wait fails with no_reader before any card is touched.
        SimulatedPcsc pcsc;
        testing::PluginHarness h(pcsc.options());
        auto reply = h.invoke("read_eid_identity");
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->value, error_record("no_reader", "no smartcard reader is connected"));
    }
    {
        // Two readers that each hold a card: the command refuses with several_cards instead of
        // choosing one.
        SimulatedPcsc pcsc;
        pcsc.sim.pcsc->add_reader("Virtual PCD 00 00");
        pcsc.sim.pcsc->add_reader("Virtual PCD 00 01");
        pcsc.insert_card("Virtual PCD 00 00");
        pcsc.insert_card("Virtual PCD 00 01");
        testing::PluginHarness h(pcsc.options());
        auto reply = h.invoke("read_eid_identity");
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->value, error_record("several_cards", "several eID cards are inserted; keep only one"));
    }
}

TEST(ReadEidIdentityCommand, ReadFailureStillReleasesTheCard)
{
    SimulatedPcsc pcsc;
    pcsc.sim.pcsc->add_reader("Virtual PCD 00 00");
    auto card = pcsc.insert_card("Virtual PCD 00 00");
    // The card answers READ BINARY with SW 6982 three times. The reply reports three attempts, so
    // the plug-in retries and gives up after the third.
    card->faults().answer_6982 = 3;
    testing::PluginHarness h(pcsc.options());
    auto reply = h.invoke("read_eid_identity");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, error_record("card", "card error: READ BINARY failed: SW=6982 (after 3 attempts)"));
    // The failed read still ends with the same release sequence, and the context is closed, as on
    // success.
    EXPECT_EQ(pcsc.sim.pcsc->last_calls(3), core::eid::testing::SimPcsc::release_calls);
    EXPECT_EQ(pcsc.sim.pcsc->contexts_open, 0);
}

} // namespace
} // namespace vellum::plugin
