// Card transactions: which commands go inside one, how each one ends, and what happens when
// another program holds or resets the card.
#include <gtest/gtest.h>

#include "eid/eid_signer.h"
#include "eid/read.h"
#include "signature_check.h"
#include "virtual_card_fixture.h"

namespace vellum::core::eid {
namespace {

using namespace std::chrono_literals;
using testing::CardInReader;
namespace ve = vellum::tools::virtual_eid;
using Trace = std::vector<std::string>;

Bytes sw(std::uint16_t w)
{
    // Splits a status word into its two bytes, high byte first, so sw(0x9000) gives {0x90, 0x00};
    // the tests compare these with whole card answers.
    return {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
}

const EidFile identity_file = EidFile::of(EidFileKind::Identity);
// The payload every signature in these tests is made over and then verified against.
const Bytes data{'<', 'a', '/', '>'};

// Answers PINs in turn; notes in the trace when it is asked and whether a transaction was open.
struct TracingPins {
    // Must be set; the PIN callback writes to this simulator's trace and reads its transaction
    // flag.
    testing::SimPcsc* pcsc;
    std::vector<std::string> answers;
    // Index of the next answer to hand out; it advances once per PIN request.
    std::size_t next = 0;
    // Made sticky with |=, so a single request made inside a transaction keeps it true for the
    // whole test.
    bool asked_inside_transaction = false;

    // The callback captures this, so the TracingPins object has to outlive every signer that uses
    // the provider.
    SharedPinProvider provider()
    {
        return std::make_shared<PinProvider>([this](const PinRequest&) -> Result<SecretString> {
            pcsc->trace.push_back("pin asked");
            asked_inside_transaction |= pcsc->in_transaction;
            // Once the answers run out, the PIN request is cancelled instead of repeating the last
            // answer.
            if (next == answers.size())
                return std::unexpected(CoreError::pin_cancelled());
            return SecretString(answers[next++]);
        });
    }
};

TEST(CardTransactions, AFileReadIsOneTransactionEndedOnEveryPath)
{
    struct Case {
        const char* name;
        std::function<void(CardInReader&)> setup;
        bool ok;
        Trace trace;
    };
    const Case cases[] = {
        // The identity file is shorter than 255 bytes: 6Cxx, then the same offset with that Le.
        {"whole file", [](CardInReader&) {}, true, {"begin", "tx A4", "tx B0", "tx B0", "end leave"}},
        {"retries stay inside",
         [](CardInReader& r) { r.card->faults().answer_6982 = 2; },
         true,
         {"begin", "tx A4", "tx A4", "tx A4", "tx B0", "tx B0", "end leave"}},
        {"three refusals",
         [](CardInReader& r) { r.card->faults().answer_6982 = 3; },
         false,
         {"begin", "tx A4", "tx A4", "tx A4", "end leave"}},
        {"short answer",
         [](CardInReader& r) { r.card->faults().truncate_to = 1; },
         false,
         {"begin", "tx A4", "end leave"}},
        {"transmit failure",
         [](CardInReader& r) { r.sim.pcsc->transmit_error = scard::w_removed_card; },
         false,
         {"begin", "tx A4", "end leave"}},
    };
    // Each case gets a fresh reader, so faults and traces from one case never reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardInReader reader;
        c.setup(reader);
        const auto file = read_eid_file(*reader.session, identity_file);
        EXPECT_EQ(file.has_value(), c.ok);
        EXPECT_EQ(reader.sim.pcsc->trace, c.trace);
        // The transaction is closed on success and on every failure path alike.
        EXPECT_FALSE(reader.sim.pcsc->in_transaction);
        // Exactly one transaction is begun per read, with the 96000 ms card wait; retries and the
        // 6Cxx re-read do not begin a new one.
        EXPECT_EQ(reader.sim.pcsc->begin_timeouts, std::vector<std::uint32_t>{96000});
    }

    // A scripted card that answers every command with the same error status; the read stops right
    // after SELECT and still ends its transaction.
    CardInReader reader([](const Bytes&) { return sw(0x6A82); });
    EXPECT_FALSE(read_eid_file(*reader.session, identity_file));
    EXPECT_EQ(reader.sim.pcsc->trace, (Trace{"begin", "tx A4", "end leave"}));
}

TEST(CardTransactions, ASignatureIsOneTransactionEndedByAResetAndNeverHeldForThePin)
{
    for (const auto type : {ve::KeyType::rsa, ve::KeyType::ec}) {
        SCOPED_TRACE(type == ve::KeyType::ec ? "ec" : "rsa");
        CardInReader reader(type);
        // The first answer is a wrong PIN and the second is right, so the signature needs two
        // attempts and two transactions.
        TracingPins pins{reader.sim.pcsc.get(), {"9999", "1234"}};
        const bool ec = type == ve::KeyType::ec;
        EidSigner signer(reader.card->pki().auth_der, {}, *reader.session, pins.provider(), EidKey::authentication, ec);
        const auto signature = signer.sign(data);
        ASSERT_TRUE(signature) << signature.error().message();
        EXPECT_TRUE(testing::signature_verifies(reader.card->pki().auth_der, data, *signature, ec));
        // The wrong PIN's transaction ends with a reset too; the next one acknowledges it.
        EXPECT_EQ(reader.sim.pcsc->trace,
                  (Trace{"pin asked", "begin", "tx A4", "tx 22", "tx 20", "end reset", "pin asked", "begin",
                         "reconnect", "begin", "tx A4", "tx 22", "tx 20", "tx 2A", "tx C0", "end reset"}));
        // The PIN is always requested before "begin", so the card is never held while the user
        // types.
        EXPECT_FALSE(pins.asked_inside_transaction);
        EXPECT_EQ(reader.sim.pcsc->transmits_outside_transaction, 0);
        // Nobody finds the PIN verified after us: the card refuses a signature without VERIFY.
        EXPECT_EQ(reader.card->process(Bytes{0x00, 0xA4, 0x02, 0x0C, 0x02, 0xDF, 0x00}), sw(0x9000));
        EXPECT_EQ(reader.card->process(Bytes{0x00, 0x22, 0x41, 0xB6, 0x05, 0x04, 0x80,
                                             ec ? std::uint8_t{0x02} : std::uint8_t{0x01}, 0x84, 0x82}),
                  sw(0x9000));
        // The PSO data length sits in byte 4 (48 for EC, 51 for RSA); the next line pads the
        // command with that many filler bytes.
        Bytes pso{0x00, 0x2A, 0x9E, 0x9A, static_cast<std::uint8_t>(ec ? 48 : 51)};
        pso.resize(pso.size() + pso[4], 0x11);
        // The card refuses the signature, which shows that the reset at the end of the last
        // transaction cleared the verified PIN.
        EXPECT_EQ(reader.card->process(pso), sw(0x6982));
    }
}

TEST(CardTransactions, EveryFailedSignatureEndsItsTransactionWithAReset)
{
    struct Case {
        const char* name;
        std::function<void(CardInReader&)> setup;
        std::string pin;
        std::string message;
        Trace card_calls;
    };
    const Case cases[] = {
        {"malformed PIN",
         [](CardInReader&) {},
         "12a4",
         "PIN error: PIN must contain only numeric digits",
         {"begin", "tx A4", "tx 22", "end reset"}},
        {"blocked",
         [](CardInReader& r) { r.card->set_pin_tries_left(0); },
         "1234",
         "PIN blocked; unblock it with the PUK code",
         {"begin", "tx A4", "tx 22", "tx 20", "end reset"}},
        {"short answer",
         [](CardInReader& r) { r.card->faults().truncate_to = 1; },
         "1234",
         "card error: card answered 1 byte(s), no status word",
         {"begin", "tx A4", "end reset"}},
        {"transmit failure",
         [](CardInReader& r) { r.sim.pcsc->transmit_error = scard::w_removed_card; },
         "1234",
         "card error: DF SELECT transmit failed: The smart card has been removed, so that further communication is "
         "not possible",
         {"begin", "tx A4", "end reset"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardInReader reader;
        c.setup(reader);
        TracingPins pins{reader.sim.pcsc.get(), {c.pin}};
        // No certificate is given, and the non-repudiation key is used; every case fails before a
        // certificate would matter.
        EidSigner signer({}, {}, *reader.session, pins.provider(), EidKey::non_repudiation, false);
        const auto signature = signer.sign(data);
        ASSERT_FALSE(signature);
        EXPECT_EQ(signature.error().message(), c.message);
        // The PIN is asked for first, before any card call, so every expected trace begins with
        // it.
        Trace expected{"pin asked"};
        expected.insert(expected.end(), c.card_calls.begin(), c.card_calls.end());
        EXPECT_EQ(reader.sim.pcsc->trace, expected);
    }
}

// Also where the other program reset the card before it took it: acknowledging the reset waits
// within the same card wait.
TEST(CardTransactions, AnotherProgramHoldingTheCardIsWaitedForUpToTheCardWait)
{
    // The 96 s in the message matches the 96000 ms wait passed to begin.
    const std::string held = "card error: the eID card is held by another program: no transaction within 96 s";
    for (const bool reset_first : {false, true}) {
        SCOPED_TRACE(reset_first ? "reset first" : "no reset");
        // A 5 s hold is shorter than the card wait, so the read waits it out; the simulated clock
        // shows exactly the 5 s spent.
        CardInReader briefly;
        if (reset_first)
            briefly.sim.pcsc->reset_by_other();
        briefly.sim.pcsc->hold_for(5s);
        const auto start = briefly.sim.clock->elapsed();
        const auto file = read_eid_file(*briefly.session, identity_file);
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_EQ(briefly.sim.clock->elapsed() - start, 5s);

        CardInReader reader;
        if (reset_first)
            reader.sim.pcsc->reset_by_other();
        // A 200 s hold is longer than the 96 s wait, so the read fails without sending a single
        // command.
        reader.sim.pcsc->hold_for(200s);
        const auto read = read_eid_file(*reader.session, identity_file);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), held);
        EXPECT_TRUE(reader.commands().empty());
        // The reconnect that acknowledges a reset is given the card wait only when there is a
        // reset to acknowledge.
        EXPECT_EQ(reader.sim.pcsc->reconnect_timeouts,
                  reset_first ? std::vector<std::uint32_t>{96000} : std::vector<std::uint32_t>{});
    }

    CardInReader reader;
    reader.sim.pcsc->hold_for(200s);
    ASSERT_FALSE(read_eid_file(*reader.session, identity_file));

    TracingPins pins{reader.sim.pcsc.get(), {"1234"}};
    EidSigner signer({}, {}, *reader.session, pins.provider(), EidKey::authentication, false);
    const auto signature = signer.sign(data);
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().message(), held);
    EXPECT_TRUE(reader.commands().empty());
    // The read and the signature each waited the full 96000 ms once, on the same reader.
    EXPECT_EQ(reader.sim.pcsc->begin_timeouts, (std::vector<std::uint32_t>{96000, 96000}));
}

TEST(CardTransactions, AResetByAnotherProgramBetweenTwoReadsIsAcknowledgedAndTheReadIsWhole)
{
    CardInReader reader;
    // The first read runs without interference and establishes the session state that the reset
    // later invalidates.
    ASSERT_TRUE(read_eid_file(*reader.session, identity_file));
    int begins = 0;
    // The hook resets the card only before the first begin, so the single recovery (reconnect,
    // then begin again) succeeds.
    reader.sim.pcsc->before_begin = [&] {
        if (begins++ == 0)
            reader.sim.pcsc->reset_by_other();
    };
    reader.sim.pcsc->trace.clear();
    const auto certificate = read_eid_file(*reader.session, EidFile::of(EidFileKind::AuthenticationCertificate));
    ASSERT_TRUE(certificate) << certificate.error().message();
    EXPECT_EQ(*certificate, reader.card->pki().auth_der);
    // Only the first five trace entries are checked; everything after them is the normal read of
    // the certificate.
    const Trace head(reader.sim.pcsc->trace.begin(), reader.sim.pcsc->trace.begin() + 5);
    EXPECT_EQ(head, (Trace{"other reset", "begin", "reconnect", "begin", "tx A4"}));

    // A program that resets the card before each of our attempts: a clear error, nothing sent.
    reader.sim.pcsc->before_begin = [&] { reader.sim.pcsc->reset_by_other(); };
    reader.sim.pcsc->trace.clear();
    const auto again = read_eid_file(*reader.session, identity_file);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "card error: the eID card keeps being reset by another program");
    // One reconnect is made per allowed recovery, then the read gives up.
    EXPECT_EQ(std::count(reader.sim.pcsc->trace.begin(), reader.sim.pcsc->trace.end(), "reconnect"),
              max_reset_recoveries);
    // No transaction was ever obtained, so none was ended with leave.
    EXPECT_EQ(std::count(reader.sim.pcsc->trace.begin(), reader.sim.pcsc->trace.end(), "end leave"), 0);
    EXPECT_EQ(reader.sim.pcsc->transmits_outside_transaction, 0);
}

TEST(CardTransactions, TheReleaseResetsTheCardAtTheEndOfItsOwnTransaction)
{
    CardInReader reader;
    // Destroying the session runs the release sequence, which begins its transaction with a short
    // 2000 ms wait.
    reader.session.reset();
    EXPECT_EQ(reader.sim.pcsc->trace, testing::SimPcsc::release_calls);
    EXPECT_EQ(reader.sim.pcsc->begin_timeouts, std::vector<std::uint32_t>{2000});

    // Held by another program longer than the release waits: pcsc-lite holds the reset of the
    // disconnect back until that program lets go.
    CardInReader held;
    // A 60 s hold outlasts the 2 s release wait, so the release disconnects with a reset without
    // ever getting a transaction.
    held.sim.pcsc->hold_for(60s);
    held.session.reset();
    EXPECT_EQ(held.sim.pcsc->trace, (Trace{"begin", "disconnect reset"}));
}

TEST(CardTransactions, AResetSlippingIntoOurTransactionStartsItOver)
{
    // The other program's reset lands after our SELECT; the read starts again in a new
    // transaction and gives the whole file.
    CardInReader reader;
    int transmits = 0;
    reader.sim.pcsc->before_transmit = [&] {
        // The second transmit is the first READ BINARY after SELECT; the reset lands between the
        // two.
        if (++transmits == 2)
            reader.sim.pcsc->reset_by_other();
    };
    const auto certificate = read_eid_file(*reader.session, EidFile::of(EidFileKind::CACertificate));
    ASSERT_TRUE(certificate) << certificate.error().message();
    EXPECT_EQ(*certificate, reader.card->pki().ca_der);
    // Only the recovery part of the trace is checked; the rest is the full read in the new
    // transaction.
    const Trace head(reader.sim.pcsc->trace.begin(), reader.sim.pcsc->trace.begin() + 10);
    EXPECT_EQ(head, (Trace{"begin", "tx A4", "other reset", "tx B0", "end leave", "reconnect", "end leave", "reconnect",
                           "begin", "tx A4"}));
    EXPECT_FALSE(reader.sim.pcsc->in_transaction);

    // The same in a signature, after VERIFY: the sequence is sent again with the PIN typed once.
    CardInReader signing;
    TracingPins pins{signing.sim.pcsc.get(), {"1234"}};
    transmits = 0;
    signing.sim.pcsc->before_transmit = [&] {
        // The fourth transmit is the PSO that follows SELECT, MSE and VERIFY, so the reset wipes
        // the verified PIN mid-signature.
        if (++transmits == 4)
            signing.sim.pcsc->reset_by_other();
    };
    EidSigner signer(signing.card->pki().auth_der, {}, *signing.session, pins.provider(), EidKey::authentication,
                     false);
    const auto signature = signer.sign(data);
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_TRUE(testing::signature_verifies(signing.card->pki().auth_der, data, *signature, false));
    // "pin asked" appears once: the retry reuses the PIN it already has instead of asking again.
    EXPECT_EQ(signing.sim.pcsc->trace,
              (Trace{"pin asked", "begin", "tx A4", "tx 22", "tx 20", "other reset", "tx 2A", "end reset", "reconnect",
                     "end reset", "reconnect", "begin", "tx A4", "tx 22", "tx 20", "tx 2A", "tx C0", "end reset"}));

    // A program that resets the card under every transaction: a clear error in the end.
    CardInReader stormy;
    // A reset before every transmit means no attempt ever gets past SELECT.
    stormy.sim.pcsc->before_transmit = [&] { stormy.sim.pcsc->reset_by_other(); };
    const auto read = read_eid_file(*stormy.session, identity_file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "card error: cannot select file Identity { file_id: [63, 0, 223, 1, 64, 49], "
                                      "estimated_max_size: 179 }: The smart card has been reset, so any shared state "
                                      "information is invalid");
    // SELECT is sent once in the first attempt and once per recovery, so max_reset_recoveries + 1
    // times.
    EXPECT_EQ(std::count(stormy.sim.pcsc->trace.begin(), stormy.sim.pcsc->trace.end(), "tx A4"),
              max_reset_recoveries + 1);
    EXPECT_FALSE(stormy.sim.pcsc->in_transaction);
}

} // namespace
} // namespace vellum::core::eid
