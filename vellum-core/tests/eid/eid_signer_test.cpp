/*
 * Tests the eID signer against a simulated card in a simulated reader, and against cards that
 * answer with scripted status words. Each test builds a CardInReader and queues PIN answers in a
 * ScriptedPins. It then gets a signer in one of two ways: through make_eid_signer, which first
 * reads the certificates from the card, or directly with given certificates. After calling sign,
 * it checks the result, the APDUs the reader recorded and the PIN requests. Recorded commands are
 * filtered by their INS byte, and ScriptedSigningCard gives each command class a fixed answer so
 * that each error path can be reached. ScriptedPins and ScriptedSigningCard both hand out lambdas
 * bound to this, so each must outlive the reader or signer that calls them.
 */
#include "eid/eid_signer.h"

#include <gtest/gtest.h>

#include <deque>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "signature_check.h"
#include "virtual_card_fixture.h"

namespace vellum::core::eid {
namespace {

using namespace std::chrono_literals;
using testing::CardInReader;
namespace ve = vellum::tools::virtual_eid;

// Splits a status word big-endian into two bytes, so 0x6A82 becomes {0x6A, 0x82}.
Bytes sw(std::uint16_t w)
{
    return {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
}

// Answers the PINs of a script in turn and records what it was asked.
struct ScriptedPins {
    // Answers are handed out front first; once the queue is empty, every further request gets
    // pin_cancelled, which stands for the user cancelling.
    std::deque<Result<SecretString>> answers;
    // Each request is recorded before it is answered, so a request that ended in cancellation is
    // counted too.
    std::vector<PinRequest> requests;

    SharedPinProvider provider()
    {
        // The lambda captures this, so the ScriptedPins must live as long as any provider it
        // returned.
        return std::make_shared<PinProvider>([this](const PinRequest& request) -> Result<SecretString> {
            requests.push_back(request);
            if (answers.empty())
                return std::unexpected(CoreError::pin_cancelled());
            auto answer = std::move(answers.front());
            answers.pop_front();
            return answer;
        });
    }
    void then(std::string_view pin) { answers.emplace_back(SecretString(pin)); }
};

// Digests data with the given OpenSSL algorithm: the buffer starts at the largest digest size and
// is cut to the n bytes written, 32 for SHA-256 and 48 for SHA-384.
Bytes sha(const Bytes& data, const EVP_MD* md)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

bool verifies(const Bytes& certificate_der, const Bytes& data, const Bytes& signature, bool ec)
{
    return testing::signature_verifies(certificate_der, data, signature, ec);
}

// Keeps the recorded APDUs whose second byte, the instruction, equals ins; commands shorter than
// two bytes are skipped, so index 1 is never read past the end.
std::vector<Bytes> commands_with_ins(const CardInReader& reader, std::uint8_t ins)
{
    std::vector<Bytes> out;
    for (const auto& c : reader.commands())
        if (c.size() > 1 && c[1] == ins)
            out.push_back(c);
    return out;
}

// The data signed throughout; its hash is what the tests compare with the tail of the signature
// command.
const Bytes data{'<', 'S', 'i', 'g', 'n', 'e', 'd', 'I', 'n', 'f', 'o', '/', '>'};
// SELECT by file identifier, from the current DF.
const Bytes select_belpic_df{0x00, 0xA4, 0x02, 0x0C, 0x02, 0xDF, 0x00};
// SELECT of the master file, sent when the Belpic DF cannot be selected from the current DF.
const Bytes select_master_file{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x3F, 0x00};

// Appends tail to a copy of head; used to build expected APDUs from a header, an optional prefix,
// the hash and Le.
Bytes then(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(EidSigner, SignaturesVerifyWithTheCardCertificate)
{
    // RSA keys use algorithm byte 0x01 in MSE with a 32-byte SHA-256 hash; EC keys use 0x02 with a
    // 48-byte SHA-384 hash.
    struct Case {
        ve::KeyType type;
        EidKey key;
        std::uint8_t algorithm;
        std::size_t hash_length;
    };
    const Case cases[] = {
        {ve::KeyType::rsa, EidKey::authentication, 0x01, 32},
        {ve::KeyType::rsa, EidKey::non_repudiation, 0x01, 32},
        {ve::KeyType::ec, EidKey::authentication, 0x02, 48},
        {ve::KeyType::ec, EidKey::non_repudiation, 0x02, 48},
    };
    for (const auto& c : cases) {
        const bool ec = c.type == ve::KeyType::ec;
        SCOPED_TRACE(std::string(ec ? "EC " : "RSA ") + (c.key == EidKey::authentication ? "auth" : "nonrep"));
        CardInReader reader(c.type);
        ScriptedPins pins;
        pins.then("1234");
        auto signer = make_eid_signer(*reader.session, c.key, ec, pins.provider());
        ASSERT_TRUE(signer) << signer.error().message();
        // Drops the commands of the certificate reads made by make_eid_signer, so the first
        // recorded commands are those of sign.
        reader.sim.pcsc->commands.clear();

        auto signature = signer->sign(data);
        ASSERT_TRUE(signature) << signature.error().message();
        const Bytes& certificate = c.key == EidKey::authentication ? reader.card->pki().auth_der
                                                                   : reader.card->pki().nonrep_der;
        EXPECT_TRUE(verifies(certificate, data, *signature, ec));
        if (ec) {
            // An EC signature comes back as exactly 96 bytes.
            EXPECT_EQ(signature->size(), 96u);
        }

        // The reads left the Belpic DF current: it is no child of itself, so the card refuses it
        // by its identifier and it is selected from the master file.
        const std::uint8_t key_ref = c.key == EidKey::authentication ? 0x82 : 0x83;
        // After the three selects comes MSE, with the algorithm byte after 0x80 and the key
        // reference after 0x84: 0x82 for authentication, 0x83 for non-repudiation.
        ASSERT_GE(reader.commands().size(), 4u);
        EXPECT_EQ(std::vector<Bytes>(reader.commands().begin(), reader.commands().begin() + 4),
                  (std::vector<Bytes>{select_belpic_df,
                                      select_master_file,
                                      select_belpic_df,
                                      {0x00, 0x22, 0x41, 0xB6, 0x05, 0x04, 0x80, c.algorithm, 0x84, key_ref}}));
        const auto pso = commands_with_ins(reader, 0x2A);
        ASSERT_EQ(pso.size(), 1u);
        const Bytes hash = sha(data, ec ? EVP_sha384() : EVP_sha256());
        ASSERT_EQ(hash.size(), c.hash_length);
        // The hash ends the PSO command, so only its last hash.size() bytes are compared, leaving
        // out the header and any prefix.
        EXPECT_EQ(Bytes(pso[0].end() - static_cast<std::ptrdiff_t>(hash.size()), pso[0].end()), hash);
        // The card answers 61xx; the signature comes with GET RESPONSE.
        EXPECT_EQ(commands_with_ins(reader, 0xC0).size(), 1u);

        ASSERT_EQ(pins.requests.size(), 1u);
        EXPECT_EQ(pins.requests[0].purpose, c.key);
        // The first request carries no retry count; a count appears only after the card has
        // reported a wrong PIN.
        EXPECT_FALSE(pins.requests[0].retries_left);
        // The simulated clock records the signer's pauses; the first one must be 50 ms.
        EXPECT_EQ(reader.sim.clock->sleeps.front(), 50ms);

        auto chain = signer->certificate_chain();
        ASSERT_TRUE(chain);
        // The chain is the key's own certificate, then the CA and root certificates read from the
        // card, in that order.
        EXPECT_EQ(*chain, (std::vector<Bytes>{certificate, reader.card->pki().ca_der, reader.card->pki().root_der}));
        EXPECT_EQ(signer->is_ec(), ec);
        EXPECT_EQ(signer->signature_method(), ec ? "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384"
                                                 : "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
    }
}

// The commands of a signature byte for byte: each in the layout of its case, the signature case 3
// in T=0 (no Le: its answer comes with GET RESPONSE) and case 4 in T=1.
TEST(EidSigner, TheCommandsOfASignaturePerProtocol)
{
    // Prefix placed before the SHA-256 hash in RSA signature commands only; EC commands carry the
    // bare hash.
    const Bytes digest_info{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // VERIFY of PIN reference 0x01 with Lc 8, followed by the 8-byte PIN block of "1234" (see
    // PinBlocks).
    const Bytes verify_1234{0x00, 0x20, 0x00, 0x01, 0x08, 0x24, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    using P = ve::Protocol;
    using T = ve::KeyType;
    struct Case {
        P protocol;
        T type;
        EidKey key;
        std::uint8_t algorithm; // of MSE
        std::uint8_t key_reference;
        // Lc worked out: for RSA, 0x33 = 19 prefix bytes + 32 hash bytes = 51; for EC, 0x30 = 48
        // hash bytes.
        std::uint8_t lc; // of the signature
        // Empty on T=0, where the command goes without Le; {0x00} on T=1, where the signature
        // comes back in the answer itself.
        Bytes le;
        std::vector<Bytes> after; // what follows the signature command
    };
    // GET RESPONSE fetches the answer the card announced with 61xx: Le 0x00 asks for 256 bytes,
    // the RSA signature, and 0x60 asks for 96, the EC one.
    const Bytes get_256{0x00, 0xC0, 0x00, 0x00, 0x00};
    const Bytes get_96{0x00, 0xC0, 0x00, 0x00, 0x60};
    const Case cases[] = {
        {P::t0, T::rsa, EidKey::authentication, 0x01, 0x82, 0x33, {}, {get_256}},
        {P::t0, T::rsa, EidKey::non_repudiation, 0x01, 0x83, 0x33, {}, {get_256}},
        {P::t0, T::ec, EidKey::authentication, 0x02, 0x82, 0x30, {}, {get_96}},
        {P::t0, T::ec, EidKey::non_repudiation, 0x02, 0x83, 0x30, {}, {get_96}},
        {P::t1, T::rsa, EidKey::non_repudiation, 0x01, 0x83, 0x33, {0x00}, {}},
        {P::t1, T::ec, EidKey::authentication, 0x02, 0x82, 0x30, {0x00}, {}},
    };
    for (const Case& c : cases) {
        const bool ec = c.type == T::ec;
        SCOPED_TRACE(std::string(c.protocol == P::t1 ? "T=1 " : "T=0 ") + (ec ? "EC " : "RSA ") +
                     (c.key == EidKey::authentication ? "authentication" : "non-repudiation"));
        // The card's PIN is "1234" and it answers in the case's protocol only.
        CardInReader reader(c.type, {}, "1234", c.protocol);
        ScriptedPins pins;
        pins.then("1234");
        const Bytes& certificate = c.key == EidKey::authentication ? reader.card->pki().auth_der
                                                                   : reader.card->pki().nonrep_der;
        // Built directly with the certificate and no reads, so the card's current DF still holds
        // the Belpic DF, the first select succeeds and no master file select appears.
        EidSigner signer(certificate, {}, *reader.session, pins.provider(), c.key, ec);
        auto signature = signer.sign(data);
        ASSERT_TRUE(signature) << signature.error().message();
        EXPECT_TRUE(verifies(certificate, data, *signature, ec));

        const Bytes hash = sha(data, ec ? EVP_sha384() : EVP_sha256());
        const Bytes pso_header{0x00, 0x2A, 0x9E, 0x9A, c.lc};
        // The last command is PSO:CDS: its header with Lc, then the prefix (RSA only), the hash,
        // and Le (T=1 only); any GET RESPONSE is appended after it.
        std::vector<Bytes> expected{select_belpic_df,
                                    {0x00, 0x22, 0x41, 0xB6, 0x05, 0x04, 0x80, c.algorithm, 0x84, c.key_reference},
                                    verify_1234,
                                    then(then(then(pso_header, ec ? Bytes{} : digest_info), hash), c.le)};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(reader.commands(), expected);
        // Every transmit, GET RESPONSE included, must use the case's protocol; the list holds one
        // entry per transmit.
        EXPECT_EQ(reader.sim.pcsc->transmit_protocols,
                  std::vector<std::uint32_t>(expected.size(),
                                             c.protocol == P::t1 ? scard::protocol_t1 : scard::protocol_t0));
    }
}

TEST(EidSigner, PinBlocks)
{
    struct Case {
        std::string pin;
        Bytes block;
    };
    // Each block is 8 bytes. The first byte's low nibble is the PIN length (0x24 for four digits,
    // 0x2C for twelve), then come the digits two per byte, and F nibbles fill the rest, so "12345"
    // gives 0x5F after 0x12, 0x34.
    const Case cases[] = {
        {"1234", {0x24, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"12345", {0x25, 0x12, 0x34, 0x5F, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"123456789012", {0x2C, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        // The card's PIN is set to the case's PIN, so VERIFY succeeds and sign passes.
        CardInReader reader(ve::KeyType::rsa, {}, c.pin);
        ScriptedPins pins;
        pins.then(c.pin);
        auto signer = make_eid_signer(*reader.session, EidKey::authentication, false, pins.provider());
        ASSERT_TRUE(signer);
        ASSERT_TRUE(signer->sign(data));
        const auto verify = commands_with_ins(reader, 0x20);
        ASSERT_EQ(verify.size(), 1u);
        Bytes expected{0x00, 0x20, 0x00, 0x01, 0x08};
        expected.insert(expected.end(), c.block.begin(), c.block.end());
        EXPECT_EQ(verify[0], expected);
    }
}

TEST(EidSigner, MalformedPinsAreRefusedAfterMseWithoutAskingAgain)
{
    struct Case {
        std::string pin;
        std::string message;
    };
    // A PIN that is too short (3 digits), too long (13), contains a letter, or uses digits outside
    // ASCII is refused by the signer itself.
    const Case cases[] = {
        {"123", "PIN error: PIN must be 4 to 12 digits"},
        {"1234567890123", "PIN error: PIN must be 4 to 12 digits"},
        {"12a4", "PIN error: PIN must contain only numeric digits"},
        {"١٢٣٤", "PIN error: PIN must contain only numeric digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        CardInReader reader;
        ScriptedPins pins;
        pins.then(c.pin);
        // This answer is never requested: a malformed PIN ends the signature instead of asking
        // again.
        pins.then("1234");
        auto signer = make_eid_signer(*reader.session, EidKey::authentication, false, pins.provider());
        ASSERT_TRUE(signer);
        reader.sim.pcsc->commands.clear();
        auto signature = signer->sign(data);
        ASSERT_FALSE(signature);
        EXPECT_EQ(signature.error().message(), c.message);
        EXPECT_EQ(pins.requests.size(), 1u);
        // The PIN is checked only after MSE has gone out, and no VERIFY follows it.
        EXPECT_EQ(commands_with_ins(reader, 0x22).size(), 1u);
        EXPECT_TRUE(commands_with_ins(reader, 0x20).empty());
    }
}

TEST(EidSigner, WrongPinIsAskedAgainWithTheTriesLeft)
{
    CardInReader reader(ve::KeyType::rsa, {}, "1234");
    ScriptedPins pins;
    pins.then("9999");
    pins.then("1234");
    auto signer = make_eid_signer(*reader.session, EidKey::non_repudiation, false, pins.provider());
    ASSERT_TRUE(signer);
    reader.sim.pcsc->commands.clear();
    auto signature = signer->sign(data);
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_TRUE(verifies(reader.card->pki().nonrep_der, data, *signature, false));
    ASSERT_EQ(pins.requests.size(), 2u);
    EXPECT_FALSE(pins.requests[0].retries_left);
    // After the wrong PIN, the second request reports the 2 tries the card said were left.
    EXPECT_EQ(pins.requests[1].retries_left, std::optional<std::uint8_t>(2));
    EXPECT_EQ(pins.requests[1].purpose, EidKey::non_repudiation);
    // Each PIN attempt is a full pass that starts again with MSE, so two PINs give two MSE
    // commands.
    EXPECT_EQ(commands_with_ins(reader, 0x22).size(), 2u);
    // The correct PIN brings the card's counter back to 3 after the failed try.
    EXPECT_EQ(reader.card->pin_tries_left(), 3);
}

// The reset that ends every signature leaves the card at the master file, where it knows no key:
// each pass selects the Belpic DF right before MSE, and so signs after any reset.
TEST(EidSigner, EveryPassSelectsTheBelpicDfBeforeMse)
{
    for (const auto type : {ve::KeyType::rsa, ve::KeyType::ec}) {
        SCOPED_TRACE(type == ve::KeyType::ec ? "ec" : "rsa");
        const bool ec = type == ve::KeyType::ec;
        CardInReader reader(type, {}, "1234");
        ScriptedPins pins;
        // The first sign takes two passes (wrong PIN, then the right one) and the second takes
        // one, so three MSE commands are expected.
        for (const auto* pin : {"9999", "1234", "1234"})
            pins.then(pin);
        // Built without reading the card: nothing has left the Belpic DF selected.
        EidSigner signer(reader.card->pki().nonrep_der, {}, *reader.session, pins.provider(), EidKey::non_repudiation,
                         ec);
        ASSERT_TRUE(signer.sign(data)) << "a wrong PIN, then the right one";
        // Resets the simulated card between the two signatures.
        reader.card->reset();
        ASSERT_TRUE(signer.sign(data)) << "after a reset";
        const auto& sent = reader.commands();
        std::size_t mse = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // Each MSE must come directly after the select of the Belpic DF.
            if (sent[i][1] != 0x22)
                continue;
            ++mse;
            ASSERT_GT(i, 0u);
            EXPECT_EQ(sent[i - 1], select_belpic_df);
        }
        EXPECT_EQ(mse, 3u);
    }
}

TEST(EidSigner, BlockedAndCancelled)
{
    {
        CardInReader reader;
        // With one try left, the wrong PIN uses up the counter.
        reader.card->set_pin_tries_left(1);
        ScriptedPins pins;
        pins.then("9999");
        auto signer = make_eid_signer(*reader.session, EidKey::authentication, false, pins.provider());
        ASSERT_TRUE(signer);
        auto signature = signer->sign(data);
        ASSERT_FALSE(signature);
        EXPECT_EQ(signature.error(), CoreError::pin_blocked()); // the card answered 63C0
        // A blocked PIN is not asked for again.
        EXPECT_EQ(pins.requests.size(), 1u);
        // A blocked counter answers 6983: blocked as well.
        pins.then("1234");
        EXPECT_EQ(signer->sign(data).error(), CoreError::pin_blocked());
    }
    {
        CardInReader reader;
        ScriptedPins pins;
        pins.then("9999"); // then the script runs out: the user cancels
        auto signer = make_eid_signer(*reader.session, EidKey::authentication, false, pins.provider());
        ASSERT_TRUE(signer);
        auto signature = signer->sign(data);
        ASSERT_FALSE(signature);
        EXPECT_EQ(signature.error(), CoreError::pin_cancelled());
        // The wrong PIN leads to a second request; the empty script answers it with pin_cancelled,
        // and sign passes that error on unchanged.
        EXPECT_EQ(pins.requests.size(), 2u);
    }
}

// A card whose answers to SELECT (in turn, the last one kept), MSE, VERIFY, PSO:CDS and GET
// RESPONSE are given.
struct ScriptedSigningCard {
    // SELECT answers are used in order; the last one stays and answers every later SELECT.
    std::deque<std::uint16_t> selects{0x9000};
    std::uint16_t mse = 0x9000;
    std::uint16_t verify = 0x9000;
    // The whole answer to PSO:CDS, status included, so a test can give a body, a 61xx, a bare 9000
    // or a malformed answer.
    Bytes pso = sw(0x9000);
    Bytes get_response = sw(0x9000);

    std::function<Bytes(const Bytes&)> respond()
    {
        // Dispatches on the INS byte; an instruction not listed gets 6D00. Captures this, so the
        // script must outlive the reader that calls it.
        return [this](const Bytes& apdu) {
            switch (apdu[1]) {
            case 0xA4: {
                const std::uint16_t answer = selects.front();
                // Popping only while more than one answer remains keeps the last answer for all
                // later selects.
                if (selects.size() > 1)
                    selects.pop_front();
                return sw(answer);
            }
            case 0x22: return sw(mse);
            case 0x20: return sw(verify);
            case 0x2A: return pso;
            case 0xC0: return get_response;
            default: return sw(0x6D00);
            }
        };
    }
};

// The Belpic DF by its identifier from the current DF; where the card finds none there (6A82) or
// takes no DF that way (6A86), from the master file. Another answer, or a refusal from the
// master file, ends the signature.
TEST(EidSigner, TheBelpicDfIsSelectedByItsIdentifier)
{
    struct Case {
        const char* name;
        std::deque<std::uint16_t> answers;
        std::vector<Bytes> selects;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {.name = "from the current DF", .answers = {0x9000}, .selects = {select_belpic_df}, .error = std::nullopt},
        {.name = "not found there",
         .answers = {0x6A82, 0x9000, 0x9000},
         .selects = {select_belpic_df, select_master_file, select_belpic_df},
         .error = std::nullopt},
        {.name = "not taken that way",
         .answers = {0x6A86, 0x9000, 0x9000},
         .selects = {select_belpic_df, select_master_file, select_belpic_df},
         .error = std::nullopt},
        {.name = "refused",
         .answers = {0x6982},
         .selects = {select_belpic_df},
         .error = "card error: DF SELECT failed: SW=6982 (SW1=69, SW2=82)"},
        {.name = "the master file refused",
         .answers = {0x6A82, 0x6A86},
         .selects = {select_belpic_df, select_master_file},
         .error = "card error: DF SELECT failed: SW=6A86 (SW1=6A, SW2=86)"},
        {.name = "not found from the master file",
         .answers = {0x6A82, 0x9000, 0x6A82},
         .selects = {select_belpic_df, select_master_file, select_belpic_df},
         .error = "card error: DF SELECT failed: SW=6A82 (SW1=6A, SW2=82)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSigningCard script;
        script.selects = c.answers;
        // The signature answer is 96 bytes followed by 9000, so a case whose selects succeed ends
        // with a signature.
        script.pso = then(Bytes(0x60, 0x5A), sw(0x9000));
        CardInReader reader(script.respond());
        ScriptedPins pins;
        pins.then("1234");
        // No certificates and no reads: the only selects recorded are those of sign.
        EidSigner signer({}, {}, *reader.session, pins.provider(), EidKey::authentication, false);
        auto signature = signer.sign(data);
        EXPECT_EQ(commands_with_ins(reader, 0xA4), c.selects);
        if (c.error) {
            ASSERT_FALSE(signature);
            EXPECT_EQ(signature.error().message(), *c.error);
            // A failed select ends the signature before MSE is sent.
            EXPECT_TRUE(commands_with_ins(reader, 0x22).empty());
        } else {
            ASSERT_TRUE(signature) << signature.error().message();
            // On success, MSE comes right after the last select.
            EXPECT_EQ(reader.commands()[c.selects.size()][1], 0x22);
        }
    }
}

TEST(EidSigner, GetResponseFetchesTheAnnouncedBytes)
{
    ScriptedSigningCard script;
    // The answer 6180 announces 0x80 bytes waiting, which the signer must request with Le 0x80.
    script.pso = sw(0x6180);
    script.get_response = Bytes(0x80, 0x5A);
    script.get_response.insert(script.get_response.end(), {0x90, 0x00});
    CardInReader reader(script.respond());
    ScriptedPins pins;
    pins.then("1234");
    EidSigner signer({}, {}, *reader.session, pins.provider(), EidKey::authentication, false);
    auto signature = signer.sign(data);
    ASSERT_TRUE(signature) << signature.error().message();
    // The signature is the GET RESPONSE body without its trailing 9000.
    EXPECT_EQ(*signature, Bytes(0x80, 0x5A));
    EXPECT_EQ(reader.commands().back(), (Bytes{0x00, 0xC0, 0x00, 0x00, 0x80}));
}

TEST(EidSigner, CardAnswersBecomeTheirMessages)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedSigningCard&)> setup;
        std::string message;
    };
    // Each case gives one command class a chosen answer, and the expected message shows how sign
    // reports it. A PSO answer of 9000 with no body is an error rather than an empty signature,
    // and a single byte is refused because it holds no status word.
    const Case cases[] = {
        {"DF SELECT", [](auto& s) { s.selects = {0x6A82}; }, "card error: DF SELECT failed: SW=6A82 (SW1=6A, SW2=82)"},
        {"DF SELECT 6982", [](auto& s) { s.selects = {0x6982}; },
         "card error: DF SELECT failed: SW=6982 (SW1=69, SW2=82)"},
        {"MSE", [](auto& s) { s.mse = 0x6A88; }, "card error: MSE SET failed: SW=6A88 (SW1=6A, SW2=88)"},
        {"VERIFY 6700", [](auto& s) { s.verify = 0x6700; }, "PIN error: wrong APDU length"},
        {"VERIFY 6A86", [](auto& s) { s.verify = 0x6A86; }, "PIN error: incorrect APDU parameters"},
        {"VERIFY 6A88", [](auto& s) { s.verify = 0x6A88; }, "PIN error: PIN verification method not found"},
        {"VERIFY 6D00", [](auto& s) { s.verify = 0x6D00; }, "PIN error: invalid APDU instruction"},
        {"VERIFY other", [](auto& s) { s.verify = 0x6F01; },
         "PIN error: unknown error while validating PIN: SW1=6F, SW2=01"},
        {"PSO 6700", [](auto& s) { s.pso = sw(0x6700); }, "card error: wrong length (hash size issue)"},
        {"PSO 6D00", [](auto& s) { s.pso = sw(0x6D00); }, "card error: instruction code (INS) not supported"},
        {"PSO 6982", [](auto& s) { s.pso = sw(0x6982); }, "card error: security condition not satisfied (wrong PIN)"},
        {"PSO 6985", [](auto& s) { s.pso = sw(0x6985); }, "card error: conditions of use not satisfied"},
        {"PSO 6A80", [](auto& s) { s.pso = sw(0x6A80); }, "card error: incorrect parameters in the command"},
        {"PSO 6A82", [](auto& s) { s.pso = sw(0x6A82); }, "card error: file not found (wrong key slot selected)"},
        {"PSO other", [](auto& s) { s.pso = sw(0x6400); }, "card error: unknown signing error: SW1=64, SW2=00"},
        {"PSO empty", [](auto& s) { s.pso = sw(0x9000); },
         "card error: card returned an empty signature; remove and reinsert the eID card"},
        {"PSO one byte", [](auto& s) { s.pso = Bytes{0x90}; }, "card error: card answered 1 byte(s), no status word"},
        {"GET RESPONSE",
         [](auto& s) {
             s.pso = sw(0x6110);
             // A GET RESPONSE that ends with any status but 9000 ends the signature.
             s.get_response = sw(0x6C08);
         },
         "card error: GET RESPONSE failed: SW1=6C, SW2=08"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSigningCard script;
        c.setup(script);
        CardInReader reader(script.respond());
        ScriptedPins pins;
        pins.then("1234");
        EidSigner signer({}, {}, *reader.session, pins.provider(), EidKey::authentication, false);
        auto signature = signer.sign(data);
        ASSERT_FALSE(signature);
        EXPECT_EQ(signature.error().message(), c.message);
        // None of these answers leads to a second PIN request.
        EXPECT_EQ(pins.requests.size(), 1u);
    }
}

TEST(EidSigner, TransmitFailure)
{
    CardInReader reader;
    ScriptedPins pins;
    pins.then("1234");
    EidSigner signer({}, {}, *reader.session, pins.provider(), EidKey::authentication, false);
    // Set after construction, so the first transmit of sign, the DF select, fails and its message
    // names that command.
    reader.sim.pcsc->transmit_error = 0x80100016;
    auto signature = signer.sign(data);
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().message(),
              "card error: DF SELECT transmit failed: An attempt was made to end a non-existent transaction");
}

TEST(MakeEidSigner, ReadErrorsAreReturnedUnchanged)
{
    CardInReader reader;
    // The card answers 6982 three times, so the read gives up, and the message reports the number
    // of attempts.
    reader.card->faults().answer_6982 = 3;
    ScriptedPins pins;
    auto provider = pins.provider();
    auto signer = make_eid_signer(*reader.session, EidKey::authentication, false, provider);
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().message(), "card error: READ BINARY failed: SW=6982 (after 3 attempts)");
    // Only the test still holds the provider: the failed make_eid_signer kept no copy of it.
    EXPECT_EQ(provider.use_count(), 1);
    // The failure happens during the reads, before any PIN is asked for.
    EXPECT_TRUE(pins.requests.empty());
}

} // namespace
} // namespace vellum::core::eid
