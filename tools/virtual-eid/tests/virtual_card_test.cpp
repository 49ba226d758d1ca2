/*
 * Unit tests of VirtualEidCard driven only through process() and reset(): each test builds a fresh
 * card over one shared RSA PKI, sends raw command APDUs, and compares the whole answer or its
 * status word. Table-driven tests run each case on its own card, first sending the case's setup
 * commands and requiring 9000 from each, so no state leaks between cases. The tests cover where
 * MANAGE SECURITY ENVIRONMENT is allowed, what a reset or leaving the Belpic DF clears, SELECT by
 * path and by identifier, the APDU layout of each case under T=0 and T=1, and the padding and
 * dropped-chunk faults of certificate files.
 */
#include "virtual_card.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

namespace vellum::tools::virtual_eid {
namespace {

const CardPki& shared_pki()
{
    // Built once per process on first use, because making the PKI is costly; every card then gets
    // the same keys and certificates through share_card_pki.
    static const CardPki pki = [] {
        auto made = make_card_pki(KeyType::rsa, CardHolder{"85073003328", "Alice Marie", "Peeters"});
        // Throwing stops the test that first asks for the PKI, instead of letting it run with no
        // keys.
        if (!made)
            throw std::runtime_error(made.error());
        return std::move(*made);
    }();
    return pki;
}

VirtualEidCard card(Faults faults = {}, Protocol protocol = Protocol::t0)
{
    // The default Identity and the PIN "1234" match verify_1234, so VERIFY succeeds on every card
    // made here.
    return VirtualEidCard(share_card_pki(shared_pki()), {}, "1234", Bytes(atr_20.begin(), atr_20.end()), faults,
                          protocol);
}

// ISO 7816-4 status words: 9000 success, 6700 wrong length, 6A82 file not found.
const Bytes ok{0x90, 0x00};
const Bytes wrong_length{0x67, 0x00};
const Bytes not_found{0x6A, 0x82};
// By file identifier, from the current DF.
const Bytes select_mf{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x3F, 0x00};
const Bytes select_belpic{0x00, 0xA4, 0x02, 0x0C, 0x02, 0xDF, 0x00};
const Bytes select_id_df{0x00, 0xA4, 0x02, 0x0C, 0x02, 0xDF, 0x01};
// By path from the master file.
const Bytes select_auth{0x00, 0xA4, 0x08, 0x0C, 0x06, 0x3F, 0x00, 0xDF, 0x00, 0x50, 0x38};
const Bytes select_identity{0x00, 0xA4, 0x08, 0x0C, 0x06, 0x3F, 0x00, 0xDF, 0x01, 0x40, 0x31};
// P1 41 with P2 B6 sets the environment for COMPUTE DIGITAL SIGNATURE; with Lc 05 and no Le it is
// a case 3 command.
const Bytes mse{0x00, 0x22, 0x41, 0xB6, 0x05, 0x04, 0x80, 0x01, 0x84, 0x82};
// The PIN goes in an 8-byte block: nibble 2, length 4, the digits packed two per byte, then FF
// padding.
const Bytes verify_1234{0x00, 0x20, 0x00, 0x01, 0x08, 0x24, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

Bytes with(Bytes command, std::initializer_list<std::uint8_t> tail)
{
    // Used to add an Le byte to a command, giving the case 4 or wrong-layout variants the layout
    // tests need.
    command.insert(command.end(), tail);
    return command;
}

// The signature command of an RSA key: DigestInfo and hash as 51 bytes, without Le.
Bytes pso()
{
    // P1 9E with P2 9A is COMPUTE DIGITAL SIGNATURE over the data field.
    Bytes command{0x00, 0x2A, 0x9E, 0x9A, 51};
    // The content is plain filler; these tests check only the answer's status and length.
    command.resize(command.size() + 51, 0x11);
    return command;
}

// MANAGE SECURITY ENVIRONMENT works where the keys are: in the Belpic DF.
TEST(VirtualEidCard, TheSecurityEnvironmentIsSetInTheBelpicDfAlone)
{
    struct Case {
        const char* name;
        std::vector<Bytes> before;
        Bytes mse_answer;
    };
    // Only the last two cases, with the Belpic DF current, get 9000; every other current DF gets
    // 6A88.
    const Case cases[] = {
        {.name = "at power-up (the master file)", .before = {}, .mse_answer = {0x6A, 0x88}},
        {.name = "the master file selected", .before = {select_belpic, select_mf}, .mse_answer = {0x6A, 0x88}},
        {.name = "the identity DF", .before = {select_id_df}, .mse_answer = {0x6A, 0x88}},
        {.name = "a file of the identity DF", .before = {select_identity}, .mse_answer = {0x6A, 0x88}},
        {.name = "the Belpic DF", .before = {select_belpic}, .mse_answer = ok},
        {.name = "a file of the Belpic DF", .before = {select_auth}, .mse_answer = ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualEidCard card_ = card();
        for (const Bytes& command : c.before)
            ASSERT_EQ(card_.process(command), ok);
        EXPECT_EQ(card_.process(mse), c.mse_answer);
    }
}

TEST(VirtualEidCard, AResetReturnsToTheMasterFileAndClearsTheSecurityState)
{
    VirtualEidCard card_ = card();
    ASSERT_EQ(card_.process(select_belpic), ok);
    ASSERT_EQ(card_.process(mse), ok);
    ASSERT_EQ(card_.process(verify_1234), ok);
    card_.reset();
    // Neither the environment nor the PIN survive, and the keys are out of reach.
    EXPECT_EQ(card_.process(pso()), (Bytes{0x69, 0x85}));
    EXPECT_EQ(card_.process(mse), (Bytes{0x6A, 0x88}));
    ASSERT_EQ(card_.process(select_belpic), ok);
    ASSERT_EQ(card_.process(mse), ok);
    // The environment is back but the verified PIN is not, so the card answers 6982.
    EXPECT_EQ(card_.process(pso()), (Bytes{0x69, 0x82}));
    // Nor does the selected file.
    card_.reset();
    // With no file selected after the reset, READ BINARY gets 6986.
    EXPECT_EQ(card_.process(Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}), (Bytes{0x69, 0x86}));
}

TEST(VirtualEidCard, LeavingTheBelpicDfDropsTheSecurityEnvironment)
{
    VirtualEidCard card_ = card();
    ASSERT_EQ(card_.process(select_belpic), ok);
    ASSERT_EQ(card_.process(mse), ok);
    ASSERT_EQ(card_.process(select_identity), ok);
    ASSERT_EQ(card_.process(select_mf), ok);
    ASSERT_EQ(card_.process(select_belpic), ok);
    ASSERT_EQ(card_.process(verify_1234), ok);
    // The PIN was verified after coming back to the Belpic DF, so the 6985 can only come from the
    // environment lost when the identity EF's DF became current.
    EXPECT_EQ(card_.process(pso()), (Bytes{0x69, 0x85}));
}

// SELECT by path (P1 08) selects EFs alone, as the card's manuals say; DFs by file identifier
// (P1 02): a child of the current DF, or the master file from anywhere.
TEST(VirtualEidCard, Select)
{
    const Bytes select_df02{0x00, 0xA4, 0x02, 0x0C, 0x02, 0xDF, 0x02};
    const Bytes select_5038{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x38};
    struct Case {
        const char* name;
        std::vector<Bytes> before;
        Bytes command;
        Bytes answer;
    };
    // "The Belpic DF from itself" fails because a DF is looked up among the children of the
    // current DF, and DF00 is not its own child.
    const Case cases[] = {
        {.name = "an EF by path", .before = {}, .command = select_auth, .answer = ok},
        {.name = "an EF by path from another DF", .before = {select_identity}, .command = select_auth, .answer = ok},
        {.name = "the master file by path",
         .before = {},
         .command = {0x00, 0xA4, 0x08, 0x0C, 0x02, 0x3F, 0x00},
         .answer = not_found},
        {.name = "the Belpic DF by path",
         .before = {},
         .command = {0x00, 0xA4, 0x08, 0x0C, 0x04, 0x3F, 0x00, 0xDF, 0x00},
         .answer = not_found},
        {.name = "an unknown EF by path",
         .before = {},
         .command = {0x00, 0xA4, 0x08, 0x0C, 0x06, 0x3F, 0x00, 0xDF, 0x00, 0x50, 0x3F},
         .answer = not_found},
        {.name = "a path not from the master file",
         .before = {},
         .command = {0x00, 0xA4, 0x08, 0x0C, 0x06, 0xDF, 0x00, 0x50, 0x38, 0x50, 0x38},
         .answer = not_found},
        {.name = "an odd path",
         .before = {},
         .command = {0x00, 0xA4, 0x08, 0x0C, 0x03, 0x3F, 0x00, 0xDF},
         .answer = wrong_length},
        {.name = "the Belpic DF from the master file", .before = {}, .command = select_belpic, .answer = ok},
        {.name = "the identity DF from the master file", .before = {}, .command = select_id_df, .answer = ok},
        {.name = "an unknown DF", .before = {}, .command = select_df02, .answer = not_found},
        {.name = "an EF from the master file", .before = {}, .command = select_5038, .answer = not_found},
        {.name = "an EF from its DF", .before = {select_belpic}, .command = select_5038, .answer = ok},
        {.name = "the Belpic DF from itself", .before = {select_auth}, .command = select_belpic, .answer = not_found},
        {.name = "the Belpic DF from the identity DF",
         .before = {select_identity},
         .command = select_belpic,
         .answer = not_found},
        {.name = "the master file from a DF", .before = {select_auth}, .command = select_mf, .answer = ok},
        {.name = "the Belpic DF after the master file",
         .before = {select_auth, select_mf},
         .command = select_belpic,
         .answer = ok},
        {.name = "two identifiers",
         .before = {},
         .command = {0x00, 0xA4, 0x02, 0x0C, 0x04, 0xDF, 0x00, 0x50, 0x38},
         .answer = wrong_length},
        {.name = "by name",
         .before = {},
         .command = {0x00, 0xA4, 0x04, 0x0C, 0x02, 0xDF, 0x00},
         .answer = {0x6A, 0x86}},
        {.name = "with its FCI",
         .before = {},
         .command = {0x00, 0xA4, 0x02, 0x00, 0x02, 0xDF, 0x00},
         .answer = {0x6A, 0x86}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualEidCard card_ = card();
        for (const Bytes& command : c.before)
            ASSERT_EQ(card_.process(command), ok);
        EXPECT_EQ(card_.process(c.command), c.answer);
    }
}

// Each command goes in the layout of its case (ISO 7816-4 section 5.1); in T=0 a case 4 command
// goes without Le, which only T=1 carries.
TEST(VirtualEidCard, CommandsGoInTheLayoutOfTheirCase)
{
    struct Case {
        const char* name;
        Protocol protocol;
        Bytes command;
        Bytes answer; // its status word
    };
    const Case cases[] = {
        {.name = "the signature without Le, T=0", .protocol = Protocol::t0, .command = pso(), .answer = {0x61, 0x00}},
        {.name = "the signature with Le, T=0",
         .protocol = Protocol::t0,
         .command = with(pso(), {0x00}),
         .answer = wrong_length},
        {.name = "the signature with Le, T=1", .protocol = Protocol::t1, .command = with(pso(), {0x00}), .answer = ok},
        {.name = "the signature without Le, T=1", .protocol = Protocol::t1, .command = pso(), .answer = {0x61, 0x00}},
        {.name = "the signature with a short Le, T=1",
         .protocol = Protocol::t1,
         .command = with(pso(), {0x10}),
         .answer = {0x61, 0x00}},
        {.name = "SELECT with Le, T=0",
         .protocol = Protocol::t0,
         .command = with(select_auth, {0x00}),
         .answer = wrong_length},
        {.name = "SELECT with Le, T=1",
         .protocol = Protocol::t1,
         .command = with(select_auth, {0x00}),
         .answer = wrong_length},
        {.name = "MSE with Le", .protocol = Protocol::t1, .command = with(mse, {0x00}), .answer = wrong_length},
        {.name = "VERIFY with Le",
         .protocol = Protocol::t1,
         .command = with(verify_1234, {0x00}),
         .answer = wrong_length},
        {.name = "VERIFY without data",
         .protocol = Protocol::t0,
         .command = {0x00, 0x20, 0x00, 0x01},
         .answer = wrong_length},
        {.name = "READ BINARY with data",
         .protocol = Protocol::t1,
         .command = {0x00, 0xB0, 0x00, 0x00, 0x01, 0x00},
         .answer = wrong_length},
        {.name = "GET RESPONSE with data",
         .protocol = Protocol::t1,
         .command = {0x00, 0xC0, 0x00, 0x00, 0x01, 0x00},
         .answer = wrong_length},
        {.name = "Lc beyond the data",
         .protocol = Protocol::t1,
         .command = {0x00, 0x22, 0x41, 0xB6, 0x05, 0x04},
         .answer = wrong_length},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualEidCard card_ = card({}, c.protocol);
        // Reaching the Belpic DF with an environment set and the PIN verified means a well-formed
        // signature command can succeed, so any 6700 comes from the layout alone.
        for (const Bytes& command : {select_belpic, mse, verify_1234})
            ASSERT_EQ(card_.process(command), ok);
        const Bytes answer = card_.process(c.command);
        ASSERT_GE(answer.size(), 2u);
        // Only the status word is compared, so the signature bytes never matter.
        EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), c.answer);
        // In T=1 the signature comes with the command that leaves room for it.
        if (c.answer == ok) {
            // The 256 bytes are the signature of the shared RSA key, returned whole with the
            // command's Le 00, which in a short APDU means 256.
            EXPECT_EQ(answer.size(), 256u + 2);
        }
    }
}

// Reads the selected file to its end with READ BINARY of 255 bytes.
Bytes read_selected(VirtualEidCard& card_)
{
    Bytes file;
    for (;;) {
        // The offset goes in P1 and P2, high byte first; with Le FF a 600-byte file is read at
        // offsets 0, 255 and 510.
        const Bytes read{0x00, 0xB0, static_cast<std::uint8_t>(file.size() >> 8),
                         static_cast<std::uint8_t>(file.size() & 0xFF), 0xFF};
        Bytes answer = card_.process(read);
        // 6Cxx says exactly xx bytes remain, so the same offset is read again with Le xx, as a
        // short final chunk of an exact file requires.
        if (answer.size() == 2 && answer[0] == 0x6C)
            answer = card_.process(Bytes{read[0], read[1], read[2], read[3], answer[1]});
        // A status word with no data, whether 6B00 past the end or an empty 9000, ends the file.
        if (answer.size() == 2)
            return file;
        file.insert(file.end(), answer.begin(), answer.end() - 2);
    }
}

TEST(VirtualEidCard, CertificateFilesRunOnPastTheirCertificates)
{
    for (const bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "exact files" : "as real cards hold them");
        Faults faults;
        faults.exact_certificate_files = exact;
        VirtualEidCard card_ = card(faults);
        ASSERT_EQ(card_.process(select_auth), ok);
        const Bytes file = read_selected(card_);
        const Bytes& der = shared_pki().auth_der;
        ASSERT_GE(file.size(), der.size());
        EXPECT_TRUE(std::equal(der.begin(), der.end(), file.begin()));
        if (exact) {
            EXPECT_EQ(file.size(), der.size());
        } else {
            // On a real card the file keeps its full size of 1900 bytes, zero-filled after the
            // DER.
            EXPECT_EQ(file.size(), 1900u);
            EXPECT_TRUE(std::all_of(file.begin() + static_cast<std::ptrdiff_t>(der.size()), file.end(),
                                    [](std::uint8_t b) { return b == 0; }));
        }
    }
}

// A reader that loses the answer at one offset of one file, once or at every read there.
TEST(VirtualEidCard, ADroppedChunkIsLostAtItsOffsetOnly)
{
    // Offset 00FF, which is 255, with Le 255 reads the second chunk of the file; the certificate
    // must be at least 510 bytes long for this chunk to exist.
    const Bytes read_255{0x00, 0xB0, 0x00, 0xFF, 0xFF};
    const Bytes& der = shared_pki().auth_der;
    const Bytes chunk(der.begin() + 255, der.begin() + 510);
    struct Case {
        const char* name;
        DroppedChunk drop;
        Bytes lost; // the answer instead of the chunk
    };
    const Case cases[] = {
        {.name = "empty", .drop = {.file = 0x5038, .offset = 255, .as = DroppedChunk::As::empty}, .lost = ok},
        {.name = "6B00",
         .drop = {.file = 0x5038, .offset = 255, .as = DroppedChunk::As::end_of_file},
         .lost = {0x6B, 0x00}},
        {.name = "half",
         .drop = {.file = 0x5038, .offset = 255, .as = DroppedChunk::As::half},
         .lost = with(Bytes(chunk.begin(), chunk.begin() + 127), {0x90, 0x00})},
    };
    for (const Case& c : cases) {
        for (const bool always : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (always ? ", always" : ", once"));
            Faults faults;
            faults.dropped_chunk = c.drop;
            // The flag is set after the copy, so each table case runs both once and always.
            faults.dropped_chunk->always = always;
            VirtualEidCard card_ = card(faults);
            ASSERT_EQ(card_.process(select_auth), ok);
            // A read at offset 0 returns 255 bytes plus 9000, so the fault hits only its own
            // offset.
            EXPECT_EQ(card_.process(Bytes{0x00, 0xB0, 0x00, 0x00, 0xFF}).size(), 257u) << "another offset";
            EXPECT_EQ(card_.process(read_255), c.lost);
            card_.reset();
            ASSERT_EQ(card_.process(select_auth), ok);
            // The drop that fires once stays spent across reset(); only a drop marked always loses
            // the chunk again after reselection.
            EXPECT_EQ(card_.process(read_255), always ? c.lost : with(chunk, {0x90, 0x00}));
            ASSERT_EQ(card_.process(select_identity), ok);
            // A read of 16 bytes from the identity file gives 16 bytes plus the status word, so
            // other files are untouched.
            EXPECT_EQ(card_.process(Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}).size(), 18u) << "another file";
        }
    }
}

} // namespace
} // namespace vellum::tools::virtual_eid
