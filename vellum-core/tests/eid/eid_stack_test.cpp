// The card access on the real PC/SC stack: pcscd, the vpcd driver and a `virtual-eid` card
// that eid_stack_test.sh starts. The card's certificates are read independently from the
// card's --dir (VELLUM_CARD_DIR); VELLUM_CARD_KEY is rsa or ec, VELLUM_CARD_PIN the PIN,
// VELLUM_CARD_PROTOCOL t0 (the default, as eID cards) or t1, VELLUM_CARD_LOG the card's APDU
// log; `virtual-eid-peer` in VELLUM_BIN_DIR plays another program on the card.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "eid/card_session.h"
#include "eid/eid_signer.h"
#include "eid/read.h"
#include "signature_check.h"

namespace vellum::core::eid {
namespace {

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

bool card_is_ec()
{
    return env("VELLUM_CARD_KEY") == "ec";
}

X509* load_pem(const std::string& file)
{
    FILE* f = std::fopen((std::filesystem::path(env("VELLUM_CARD_DIR")) / file).c_str(), "r");
    if (f == nullptr)
        return nullptr;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return cert;
}

Bytes der_of(X509* cert)
{
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

bool verifies(X509* cert, const Bytes& data, const Bytes& signature, bool ec)
{
    return testing::signature_verifies(cert, data, signature, ec);
}

SharedPinProvider pins(std::deque<std::string> answers, std::vector<PinRequest>& asked)
{
    return std::make_shared<PinProvider>([answers, &asked](const PinRequest& request) mutable -> Result<SecretString> {
        asked.push_back(request);
        if (answers.empty())
            return std::unexpected(CoreError::pin_cancelled());
        SecretString pin(answers.front());
        answers.pop_front();
        return pin;
    });
}

std::vector<std::string> card_log()
{
    std::vector<std::string> lines;
    std::ifstream in(env("VELLUM_CARD_LOG"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string peer(const std::string& flags)
{
    return "'" + env("VELLUM_BIN_DIR") + "/virtual-eid-peer' --reader 'Virtual PCD 00 00' " + flags;
}

TEST(RealStack, AResetByAnotherProgramBetweenTwoReadsLosesNothing)
{
    auto session = connect_eid_card(pcsc_lite_platform());
    ASSERT_TRUE(session) << session.error().message();
    ASSERT_TRUE(read_eid_file(*session, EidFile::of(EidFileKind::Identity)));
    const std::size_t before = card_log().size();
    ASSERT_EQ(std::system(peer("--reset").c_str()), 0);

    auto certificate = read_eid_file(*session, EidFile::of(EidFileKind::AuthenticationCertificate));
    ASSERT_TRUE(certificate) << certificate.error().message();
    X509* cert = load_pem("auth.pem");
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(*certificate, der_of(cert));
    X509_free(cert);

    // The card saw the other program's reset before our SELECT, none inside our read.
    const auto log = card_log();
    ASSERT_GT(log.size(), before);
    const auto select = std::find(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(),
                                  "> 00A4080C063F00DF005038");
    ASSERT_NE(select, log.end());
    EXPECT_NE(std::find(log.begin() + static_cast<std::ptrdiff_t>(before), select, "reset"), select);
    EXPECT_EQ(std::find(select, log.end(), "reset"), log.end());

    std::vector<PinRequest> asked;
    auto signer = make_eid_signer(*session, EidKey::authentication, card_is_ec(),
                                  pins({env("VELLUM_CARD_PIN")}, asked));
    ASSERT_TRUE(signer) << signer.error().message();
    EXPECT_TRUE(signer->sign(Bytes{1, 2, 3}));
}

// Starts the other program holding a transaction for `ms` milliseconds; null on failure.
FILE* start_holder(int ms)
{
    FILE* holder = ::popen(peer("--hold " + std::to_string(ms)).c_str(), "r");
    char line[16] = {};
    if (holder != nullptr && (std::fgets(line, sizeof line, holder) == nullptr || std::string(line) != "held\n")) {
        ::pclose(holder);
        return nullptr;
    }
    return holder;
}

// Also after the other program reset the card first: acknowledging the reset waits as well.
TEST(RealStack, ATransactionOfAnotherProgramIsWaitedFor)
{
    for (const bool reset_first : {false, true}) {
        SCOPED_TRACE(reset_first ? "reset first" : "no reset");
        auto session = connect_eid_card(pcsc_lite_platform());
        ASSERT_TRUE(session) << session.error().message();
        if (reset_first) {
            ASSERT_TRUE(read_eid_file(*session, EidFile::of(EidFileKind::Identity)));
            ASSERT_EQ(std::system(peer("--reset").c_str()), 0);
        }
        FILE* holder = start_holder(1500);
        ASSERT_NE(holder, nullptr);
        const auto start = std::chrono::steady_clock::now();
        auto file = read_eid_file(*session, EidFile::of(EidFileKind::Identity));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(::pclose(holder), 0);
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_GE(waited, std::chrono::milliseconds(1000));
    }
}

std::size_t thread_count()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Polls `done` every 100 ms for up to 5 s.
bool within_seconds(const std::function<bool()>& done)
{
    for (int i = 0; i < 50; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// Nothing of ours stays connected: a connect in exclusive mode, which no other handle on the
// card allows, comes through; and the threads that waited for the card have ended.
void expect_nothing_of_ours_left(std::size_t threads)
{
    PcscApi& pcsc = *pcsc_lite_api();
    auto context = establish_context(pcsc_lite_platform());
    ASSERT_TRUE(context) << context.error().message();
    ScardCode last = scard::success;
    EXPECT_TRUE(within_seconds([&] {
        ScardHandle card = 0;
        std::uint32_t protocol = 0;
        last = pcsc.connect(context->handle(), "Virtual PCD 00 00", scard::share_exclusive,
                            scard::protocol_t0 | scard::protocol_t1, 1000, card, protocol);
        if (last != scard::success)
            return false;
        EXPECT_EQ(pcsc.disconnect(card, scard::leave_card), scard::success);
        return true;
    })) << scard_error_text(last);
    EXPECT_TRUE(within_seconds([&] { return thread_count() == threads; }))
        << thread_count() << " threads, " << threads << " before";
}

// pcscd holds a connect back while another program holds a transaction on the card. The wait
// ends at its bound; the handle that comes through once the other program lets go is released
// with its context, and the thread that waited for it ends.
TEST(RealStack, AConnectHeldBackByAnotherProgramsTransactionIsBounded)
{
    const std::size_t threads = thread_count();
    PcscApi& pcsc = *pcsc_lite_api();
    constexpr std::uint32_t protocols = scard::protocol_t0 | scard::protocol_t1;
    const std::string reader = "Virtual PCD 00 00";
    FILE* holder = start_holder(3000);
    ASSERT_NE(holder, nullptr);
    {
        auto context = establish_context(pcsc_lite_platform());
        ASSERT_TRUE(context) << context.error().message();
        ScardHandle card = 0;
        std::uint32_t protocol = 0;
        EXPECT_EQ(pcsc.connect(context->handle(), reader, scard::share_shared, protocols, 500, card, protocol),
                  scard::e_timeout);
    } // the context is released while its connect still waits
    EXPECT_EQ(::pclose(holder), 0);

    expect_nothing_of_ours_left(threads);
}

// Another program takes a transaction, after resetting the card or not: our release cannot take
// one (pcscd holds a begin back while the other program holds the card, and the acknowledgement
// of a reset too), and it would hold a resetting disconnect back the same way. The release does
// not wait for the other program; the card is reset once that program has let go, and nothing of
// ours stays behind.
TEST(RealStack, ReleasingTheCardDoesNotWaitForAnotherProgramsTransaction)
{
    for (const bool reset_first : {false, true}) {
        SCOPED_TRACE(reset_first ? "reset first" : "no reset");
        const std::size_t threads = thread_count();
        std::optional<Result<CardSession>> session(connect_eid_card(pcsc_lite_platform()));
        ASSERT_TRUE(*session) << (*session).error().message();
        ASSERT_TRUE(read_eid_file(**session, EidFile::of(EidFileKind::Identity)));
        if (reset_first) {
            ASSERT_EQ(std::system(peer("--reset").c_str()), 0);
        }
        FILE* holder = start_holder(4000);
        ASSERT_NE(holder, nullptr);
        const std::size_t held_at = card_log().size();

        session.reset();
        // The holder has written nothing more and not ended: its pipe has nothing to read yet.
        pollfd pipe{::fileno(holder), POLLIN, 0};
        EXPECT_EQ(::poll(&pipe, 1, 0), 0) << "the release waited for the other program's transaction";
        EXPECT_EQ(::pclose(holder), 0);

        EXPECT_TRUE(within_seconds([&] {
            const auto log = card_log();
            return std::find(log.begin() + static_cast<std::ptrdiff_t>(held_at), log.end(), "reset") != log.end();
        })) << "the card was not reset after the other program let go";
        expect_nothing_of_ours_left(threads);
    }
}

TEST(RealStack, SignaturesVerifyWithTheCardCertificates)
{
    auto session = connect_eid_card(pcsc_lite_platform());
    ASSERT_TRUE(session) << session.error().message();
    const bool ec = card_is_ec();
    const Bytes data{'<', 'S', 'i', 'g', 'n', 'e', 'd', 'I', 'n', 'f', 'o', '/', '>'};
    struct Case {
        EidKey key;
        const char* pem;
    };
    for (const Case& c : {Case{EidKey::authentication, "auth.pem"}, Case{EidKey::non_repudiation, "nonrep.pem"}}) {
        SCOPED_TRACE(c.pem);
        std::vector<PinRequest> asked;
        auto signer = make_eid_signer(*session, c.key, ec, pins({env("VELLUM_CARD_PIN")}, asked));
        ASSERT_TRUE(signer) << signer.error().message();
        X509* cert = load_pem(c.pem);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(signer->certificate(), der_of(cert));
        auto signature = signer->sign(data);
        ASSERT_TRUE(signature) << signature.error().message();
        if (ec) {
            EXPECT_EQ(signature->size(), 96u);
        }
        EXPECT_TRUE(verifies(cert, data, *signature, ec));
        X509_free(cert);
        EXPECT_EQ(asked.size(), 1u);
    }
}

// The card in the reader, whatever its ATR: one of T=1 has none of an eID card's.
Result<CardSession> connect_in_reader()
{
    ScardContext context = VELLUM_TRY(establish_context(pcsc_lite_platform()));
    ScardHandle card = 0;
    std::uint32_t protocol = 0;
    const ScardCode rv = context.pcsc().connect(context.handle(), "Virtual PCD 00 00", scard::share_shared,
                                                scard::protocol_t0 | scard::protocol_t1, 5000, card, protocol);
    if (rv != scard::success)
        return std::unexpected(CoreError::card(std::string(scard_error_text(rv))));
    return CardSession(std::move(context), card, protocol);
}

// pcscd settles on the protocol the card's ATR offers, and the signature command goes as its case
// says there: without Le on T=0, its answer fetched with GET RESPONSE; with Le on T=1. The card
// answers 6700 to a command out of its case's layout.
TEST(RealStack, TheSignatureGoesInTheLayoutOfItsCaseInTheCardsProtocol)
{
    const bool t1 = env("VELLUM_CARD_PROTOCOL") == "t1";
    auto session = connect_in_reader();
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->active_protocol(), t1 ? scard::protocol_t1 : scard::protocol_t0);
    const std::size_t before = card_log().size();
    const bool ec = card_is_ec();
    for (const auto& [key, pem] :
         {std::pair{EidKey::authentication, "auth.pem"}, std::pair{EidKey::non_repudiation, "nonrep.pem"}}) {
        SCOPED_TRACE(pem);
        std::vector<PinRequest> asked;
        auto signer = make_eid_signer(*session, key, ec, pins({env("VELLUM_CARD_PIN")}, asked));
        ASSERT_TRUE(signer) << signer.error().message();
        auto signature = signer->sign(Bytes{1, 2, 3});
        ASSERT_TRUE(signature) << signature.error().message();
        X509* cert = load_pem(pem);
        ASSERT_NE(cert, nullptr);
        EXPECT_TRUE(verifies(cert, Bytes{1, 2, 3}, *signature, ec));
        X509_free(cert);
    }
    const auto log = card_log();
    std::size_t signatures = 0;
    std::size_t get_responses = 0;
    for (auto line = log.begin() + static_cast<std::ptrdiff_t>(before); line != log.end(); ++line) {
        EXPECT_NE(*line, "< 6700");
        if (line->starts_with("> 00C0"))
            ++get_responses;
        if (!line->starts_with("> 002A9E9A"))
            continue;
        ++signatures;
        const std::size_t lc = std::stoul(line->substr(10, 2), nullptr, 16);
        EXPECT_EQ(line->size(), 2 + 2 * (5 + lc + (t1 ? 1 : 0))) << *line;
        if (t1) {
            EXPECT_TRUE(line->ends_with("00")) << *line;
        }
    }
    EXPECT_EQ(signatures, 2u);
    EXPECT_EQ(get_responses, t1 ? 0u : 2u);
}

TEST(RealStack, WrongPinThenTheRightOne)
{
    auto session = connect_eid_card(pcsc_lite_platform());
    ASSERT_TRUE(session) << session.error().message();
    std::vector<PinRequest> asked;
    auto signer = make_eid_signer(*session, EidKey::authentication, card_is_ec(),
                                  pins({"0000", env("VELLUM_CARD_PIN")}, asked));
    ASSERT_TRUE(signer) << signer.error().message();
    auto signature = signer->sign(Bytes{1, 2, 3});
    ASSERT_TRUE(signature) << signature.error().message();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].retries_left, std::optional<std::uint8_t>(2));
}

TEST(RealStack, IdentityAndChain)
{
    auto session = connect_eid_card(pcsc_lite_platform());
    ASSERT_TRUE(session) << session.error().message();
    auto file = read_eid_file(*session, EidFile::of(EidFileKind::Identity));
    ASSERT_TRUE(file) << file.error().message();
    auto identity = parse_identity_file(*file);
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(identity->ssin, env("VELLUM_CARD_SSIN"));
    auto chain = read_ca_and_root(*session);
    ASSERT_TRUE(chain) << chain.error().message();
    X509* ca = load_pem("ca.pem");
    X509* root = load_pem("root.pem");
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(chain->first, der_of(ca));
    EXPECT_EQ(chain->second, der_of(root));
    X509_free(ca);
    X509_free(root);
}

} // namespace
} // namespace vellum::core::eid
