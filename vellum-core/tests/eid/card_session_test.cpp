/*
 * Tests of the eID card session layer against a simulated PC/SC platform whose virtual clock
 * records elapsed time and every pause. Each test builds a SimPlatform, adds readers and cards,
 * schedules changes at virtual times with at(), and can inject PC/SC error codes. It then calls
 * connect_eid_card and checks the result, the elapsed time, the timeouts handed to PC/SC and that
 * no context is left open. Smaller tests cover the error-text table, ATR recognition, context
 * setup and reader listing. The last test checks transmit and release on a live session.
 */
#include "eid/card_session.h"

#include <gtest/gtest.h>

#include <set>

#include "sim_pcsc.h"

namespace vellum::core::eid {
namespace {

using namespace std::chrono_literals;
using testing::SimCard;
using testing::SimPlatform;

const Bytes eid_atr{0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
                    0x85, 0x04, 0x01, 0x20, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00};
const Bytes other_atr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06};

// A simulated card that gives the same two-byte reply to every command, for tests that only care
// about detection and connection.
SimCard card_with(Bytes atr, bool mute = false)
{
    return SimCard{std::move(atr), mute, [](const Bytes&) { return Bytes{0x90, 0x00}; }};
}

TEST(ScardErrorText, QuotedCodesAndFallback)
{
    EXPECT_EQ(scard_error_text(0x80100014), "An internal error has been detected, but the source is unknown");
    EXPECT_EQ(scard_error_text(0x80100009), "The specified reader name is not recognized");
    EXPECT_EQ(scard_error_text(0x8010000A), "The user-specified timeout value has expired");
    EXPECT_EQ(scard_error_text(0x8010000C),
              "The operation requires a Smart Card, but no Smart Card is currently in the device");
    // Codes outside the known ranges, including the range boundaries, all fall back to the text of
    // the unknown internal error.
    for (ScardCode outside : {0u, 0x80100000u, 0x80100032u, 0x80100064u, 0x80100073u, 0xFFFFFFFFu})
        EXPECT_EQ(scard_error_text(outside), scard_error_text(0x80100014)) << std::hex << outside;
}

TEST(ScardErrorText, SixtyThreeDistinctSentences)
{
    std::set<std::string_view> texts;
    auto check = [&](ScardCode code) {
        const auto text = scard_error_text(code);
        SCOPED_TRACE(code);
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), '.');
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text.front())));
        texts.insert(text);
    };
    // The two ranges hold 0x31 = 49 codes and 0x72 - 0x65 + 1 = 14 codes, which makes the 63
    // distinct texts expected below.
    for (ScardCode c = 0x80100001; c <= 0x80100031; ++c)
        check(c);
    for (ScardCode c = 0x80100065; c <= 0x80100072; ++c)
        check(c);
    EXPECT_EQ(texts.size(), 63u);
}

TEST(EidAtr, Tests)
{
    struct Case {
        Bytes atr;
        bool eid;
    };
    // The accepted ATRs differ from one another in several bytes, while each rejected variant
    // differs from an accepted one in a single byte or in its length. The empty ATR is rejected as
    // well.
    const Case cases[] = {
        {eid_atr, true},
        {{0x3B, 0x98, 0x13, 0x40, 0x0A, 0x1B, 0x2C, 0x3D, 0x01, 0x01, 0xAD, 0x13, 0x1F}, true},
        {{0x3B, 0x98, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0xAD, 0x13, 0x10}, true},
        {{0x3B, 0x98, 0x13, 0x40, 0x0A, 0x1B, 0x2C, 0x3D, 0x01, 0x01, 0xAD, 0x13, 0x20}, false},
        {{0x3B, 0x98, 0x13, 0x41, 0x0A, 0x1B, 0x2C, 0x3D, 0x01, 0x01, 0xAD, 0x13, 0x10}, false},
        {Bytes(eid_atr.begin(), eid_atr.end() - 1), false},
        {other_atr, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.atr));
        EXPECT_EQ(is_eid_atr(c.atr), c.eid);
    }
}

TEST(EstablishContext, FailureText)
{
    SimPlatform sim;
    sim.pcsc->establish_error = 0x8010001D;
    auto context = establish_context(sim.platform());
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().message(),
              "card error: failed to establish PC/SC context: The Smart card resource manager is not running");
    auto session = connect_eid_card(sim.platform());
    ASSERT_FALSE(session);
    // connect_eid_card passes the context failure on unchanged rather than wrapping it a second
    // time.
    EXPECT_EQ(session.error(), context.error());
}

TEST(ListReaders, NamesInOrderAndNoReadersIsEmpty)
{
    SimPlatform sim;
    auto context = establish_context(sim.platform());
    ASSERT_TRUE(context);
    auto none = list_readers(*context);
    ASSERT_TRUE(none);
    // Having no readers is a successful empty list, not an error.
    EXPECT_TRUE(none->empty());

    sim.pcsc->add_reader("Virtual PCD 00 00");
    sim.pcsc->add_reader("Virtual PCD 00 01");
    auto two = list_readers(*context);
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (std::vector<std::string>{"Virtual PCD 00 00", "Virtual PCD 00 01"}));

    // The injected code makes only the next listing fail, and the failure is reported with the
    // "failed to list readers" prefix.
    sim.pcsc->next_list_error = 0x8010001E;
    auto failed = list_readers(*context);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "card error: failed to list readers: The Smart card resource manager has shut down");
}

TEST(ConnectEidCard, NoReaderDuringTheWholeWait)
{
    SimPlatform sim;
    auto session = connect_eid_card(sim.platform());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), CoreError::no_reader());
    // Readers are listed after each 1 s pause until the 96 s deadline, so the total can overshoot
    // by at most one pause.
    EXPECT_GE(sim.clock->elapsed(), 96s);
    EXPECT_LE(sim.clock->elapsed(), 97s);
    // With no reader there is nothing to watch, so the status call is never made.
    EXPECT_EQ(sim.pcsc->status_calls, 0);
    for (auto pause : sim.clock->sleeps)
        EXPECT_EQ(pause, 1s);
    // The context is closed on this failure path too.
    EXPECT_EQ(sim.pcsc->contexts_open, 0);
}

TEST(ConnectEidCard, ReaderAppearsDuringTheWait)
{
    SimPlatform sim;
    sim.pcsc->at(10500ms, [&] {
        sim.pcsc->add_reader("Virtual PCD 00 00");
        sim.pcsc->insert("Virtual PCD 00 00", card_with(eid_atr));
    });
    auto session = connect_eid_card(sim.platform());
    ASSERT_TRUE(session) << session.error().message();
    // Picked up at the next listing, within a second, then 150 ms before connecting.
    EXPECT_GE(sim.clock->elapsed(), 10500ms);
    // The reader appears at 10.5 s and is seen at the 11 s listing. Adding the 150 ms pause before
    // connecting gives the 11,650 ms upper bound.
    EXPECT_LE(sim.clock->elapsed(), 11650ms);
    EXPECT_EQ(sim.clock->sleeps.back(), 150ms);
    EXPECT_EQ(sim.pcsc->connected_readers, std::vector<std::string>{"Virtual PCD 00 00"});
    // The connection asks for shared access and accepts either T=0 or T=1.
    EXPECT_EQ(sim.pcsc->share_modes.back(), scard::share_shared);
    EXPECT_EQ(sim.pcsc->preferred_protocols.back(), scard::protocol_t0 | scard::protocol_t1);
}

TEST(ConnectEidCard, CardsThatAreNotCandidatesEndWithNoCardAtTheDeadline)
{
    struct Case {
        const char* name;
        SimCard card;
    };
    const Case cases[] = {
        {"not an eID card", card_with(other_atr)},
        {"present but mute", card_with(eid_atr, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimPlatform sim;
        // The reader shows up after the first 1 s pause, so the last wait is cut to the 2 s left.
        sim.pcsc->at(500ms, [&] {
            sim.pcsc->add_reader("Reader A");
            sim.pcsc->insert("Reader A", c.card);
        });
        auto session = connect_eid_card(sim.platform());
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), CoreError::no_card());
        // After the first 1 s pause, 95 s remain: 31 full 3000 ms waits use 93 s and leave 2000 ms
        // for the last one, which ends exactly at 96 s.
        EXPECT_EQ(sim.clock->elapsed(), 96s);
        ASSERT_GE(sim.pcsc->timeouts.size(), 2u);
        EXPECT_EQ(sim.pcsc->timeouts.front(), 3000u);
        EXPECT_EQ(sim.pcsc->timeouts.back(), 2000u);
        // A card that is not a candidate is never connected to.
        EXPECT_TRUE(sim.pcsc->connected_readers.empty());
        EXPECT_EQ(sim.pcsc->contexts_open, 0);
    }
}

TEST(ConnectEidCard, TwoEidCardsAtTheFirstEvaluation)
{
    SimPlatform sim;
    sim.pcsc->add_reader("Reader A");
    sim.pcsc->add_reader("Reader B");
    sim.pcsc->insert("Reader A", card_with(eid_atr));
    sim.pcsc->insert("Reader B", card_with(eid_atr));
    auto session = connect_eid_card(sim.platform());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), CoreError::several_cards());
    // The conflict is decided at the first evaluation, with one status call and no pause.
    EXPECT_EQ(sim.clock->elapsed(), 0s);
    EXPECT_EQ(sim.pcsc->status_calls, 1);
}

TEST(ConnectEidCard, OneEidCardBesideAnotherCard)
{
    SimPlatform sim;
    sim.pcsc->add_reader("Reader A");
    sim.pcsc->add_reader("Reader B");
    sim.pcsc->insert("Reader A", card_with(other_atr));
    sim.pcsc->insert("Reader B", card_with(eid_atr));
    auto session = connect_eid_card(sim.platform());
    ASSERT_TRUE(session);
    // The non-eID card in the other reader is ignored rather than counted as a second card.
    EXPECT_EQ(sim.pcsc->connected_readers, std::vector<std::string>{"Reader B"});
}

TEST(ConnectEidCard, ReaderVanishesDuringTheWait)
{
    SimPlatform sim;
    sim.pcsc->add_reader("Reader A");
    sim.pcsc->add_reader("Reader B");
    sim.pcsc->at(5s, [&] {
        sim.pcsc->remove_reader("Reader A");
        sim.pcsc->insert("Reader B", card_with(eid_atr));
    });
    auto session = connect_eid_card(sim.platform());
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(sim.pcsc->connected_readers, std::vector<std::string>{"Reader B"});
    // Losing a reader during the wait does not abort it. The card inserted at 5 s is connected
    // within the next second.
    EXPECT_LT(sim.clock->elapsed(), 6s);
}

TEST(ConnectEidCard, CardPulledBeforeTheConnection)
{
    SimPlatform sim;
    sim.pcsc->add_reader("Reader A");
    sim.pcsc->insert("Reader A", card_with(eid_atr));
    // The hook runs just before the connect call, so the card is present when selected but gone
    // when the connection is attempted.
    sim.pcsc->before_connect = [&] { sim.pcsc->eject("Reader A"); };
    auto session = connect_eid_card(sim.platform());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), CoreError::no_card());
    // Ending under a second shows the pulled card fails at once instead of waiting out the
    // deadline.
    EXPECT_LT(sim.clock->elapsed(), 1s);
}

// pcscd holds a connect back while another program holds a transaction on the card.
TEST(ConnectEidCard, AnotherProgramsTransactionIsWaitedForUpToTheCardWait)
{
    SimPlatform briefly;
    briefly.pcsc->add_reader("Reader A");
    briefly.pcsc->insert("Reader A", card_with(eid_atr));
    briefly.pcsc->hold_for(5s);
    auto session = connect_eid_card(briefly.platform());
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(briefly.clock->elapsed(), 5s);
    // The connect call is given the whole 96 s card wait as its timeout.
    EXPECT_EQ(briefly.pcsc->connect_timeouts, std::vector<std::uint32_t>{96000});

    SimPlatform held;
    held.pcsc->add_reader("Reader A");
    held.pcsc->insert("Reader A", card_with(eid_atr));
    held.pcsc->hold_for(200s);
    auto refused = connect_eid_card(held.platform());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "card error: the eID card is held by another program: no transaction within 96 s");
    // The 150 ms pause before connecting plus the full 96 s connect timeout.
    EXPECT_EQ(held.clock->elapsed(), 150ms + 96s);
    EXPECT_TRUE(held.pcsc->connected_readers.empty());
    EXPECT_TRUE(held.pcsc->trace.empty());
    EXPECT_EQ(held.pcsc->contexts_open, 0);
}

TEST(ConnectEidCard, PcscFailuresAreCardErrors)
{
    {
        SimPlatform sim;
        sim.pcsc->add_reader("Reader A");
        // A reader is added first because status is only queried once a reader exists.
        sim.pcsc->next_status_error = 0x80100017;
        auto session = connect_eid_card(sim.platform());
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().message(),
                  "card error: cannot watch the readers: The specified reader is not currently available for use");
    }
    {
        SimPlatform sim;
        sim.pcsc->next_list_error = 0x8010001D;
        auto session = connect_eid_card(sim.platform());
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().message(),
                  "card error: failed to list readers: The Smart card resource manager is not running");
    }
}

TEST(CardSession, TransmitsWithTheActiveProtocolAndResetsOnRelease)
{
    SimPlatform sim;
    sim.pcsc->protocol = scard::protocol_t1;
    sim.pcsc->add_reader("Reader A");
    sim.pcsc->insert("Reader A", SimCard{eid_atr, false, [](const Bytes& apdu) {
                                             Bytes r = apdu;
                                             r.push_back(0x90);
                                             r.push_back(0x00);
                                             return r;
                                         }});
    {
        auto session = connect_eid_card(sim.platform());
        ASSERT_TRUE(session);
        EXPECT_EQ(session->active_protocol(), scard::protocol_t1);
        // The simulated card echoes the command and appends two bytes, so the response is the
        // command plus those bytes.
        auto response = session->transmit(Bytes{0x00, 0xB0, 0x00, 0x00, 0x01}, 264);
        ASSERT_TRUE(response);
        EXPECT_EQ(*response, (Bytes{0x00, 0xB0, 0x00, 0x00, 0x01, 0x90, 0x00}));
        EXPECT_EQ(sim.pcsc->transmit_protocols.back(), scard::protocol_t1);
        sim.pcsc->transmit_error = 0x80100069;
        auto failed = session->transmit(Bytes{0x00}, 264);
        ASSERT_FALSE(failed);
        // A transmit failure comes back as the raw PC/SC code, not as a CoreError.
        EXPECT_EQ(failed.error(), 0x80100069u);
        EXPECT_EQ(sim.pcsc->contexts_open, 1);
    }
    // Leaving the scope destroys the session, which makes the release calls last and closes the
    // context.
    EXPECT_EQ(sim.pcsc->last_calls(3), testing::SimPcsc::release_calls);
    EXPECT_EQ(sim.pcsc->contexts_open, 0);
}

} // namespace
} // namespace vellum::core::eid
