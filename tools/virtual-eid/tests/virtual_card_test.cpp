#include "virtual_card.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

namespace vellum::tools::virtual_eid {
namespace {

const CardPki& shared_pki()
{
    static const CardPki pki = [] {
        auto made = make_card_pki(KeyType::rsa, CardHolder{"85073003328", "Alice Marie", "Peeters"});
        if (!made)
            throw std::runtime_error(made.error());
        return std::move(*made);
    }();
    return pki;
}

VirtualEidCard card(Faults faults = {})
{
    return VirtualEidCard(share_card_pki(shared_pki()), {}, "1234", Bytes(atr_20.begin(), atr_20.end()), faults);
}

const Bytes ok{0x90, 0x00};
const Bytes select_mf{0x00, 0xA4, 0x08, 0x0C, 0x02, 0x3F, 0x00};
const Bytes select_belpic{0x00, 0xA4, 0x08, 0x0C, 0x04, 0x3F, 0x00, 0xDF, 0x00};
const Bytes select_id_df{0x00, 0xA4, 0x08, 0x0C, 0x04, 0x3F, 0x00, 0xDF, 0x01};
const Bytes select_auth{0x00, 0xA4, 0x08, 0x0C, 0x06, 0x3F, 0x00, 0xDF, 0x00, 0x50, 0x38};
const Bytes select_identity{0x00, 0xA4, 0x08, 0x0C, 0x06, 0x3F, 0x00, 0xDF, 0x01, 0x40, 0x31};
const Bytes mse{0x00, 0x22, 0x41, 0xB6, 0x05, 0x04, 0x80, 0x01, 0x84, 0x82};
const Bytes verify_1234{0x00, 0x20, 0x00, 0x01, 0x08, 0x24, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

Bytes pso()
{
    Bytes command{0x00, 0x2A, 0x9E, 0x9A, 51};
    command.resize(command.size() + 51, 0x11);
    command.push_back(0x00);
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
    EXPECT_EQ(card_.process(pso()), (Bytes{0x69, 0x82}));
    // Nor does the selected file.
    card_.reset();
    EXPECT_EQ(card_.process(Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}), (Bytes{0x69, 0x86}));
}

TEST(VirtualEidCard, LeavingTheBelpicDfDropsTheSecurityEnvironment)
{
    VirtualEidCard card_ = card();
    ASSERT_EQ(card_.process(select_belpic), ok);
    ASSERT_EQ(card_.process(mse), ok);
    ASSERT_EQ(card_.process(select_identity), ok);
    ASSERT_EQ(card_.process(select_belpic), ok);
    ASSERT_EQ(card_.process(verify_1234), ok);
    EXPECT_EQ(card_.process(pso()), (Bytes{0x69, 0x85}));
}

TEST(VirtualEidCard, SelectByPath)
{
    struct Case {
        const char* name;
        Bytes command;
        Bytes answer;
    };
    const Case cases[] = {
        {.name = "the master file", .command = select_mf, .answer = ok},
        {.name = "the Belpic DF", .command = select_belpic, .answer = ok},
        {.name = "a file", .command = select_auth, .answer = ok},
        {.name = "an unknown DF",
         .command = {0x00, 0xA4, 0x08, 0x0C, 0x04, 0x3F, 0x00, 0xDF, 0x02},
         .answer = {0x6A, 0x82}},
        {.name = "not from the master file",
         .command = {0x00, 0xA4, 0x08, 0x0C, 0x04, 0xDF, 0x00, 0x50, 0x38},
         .answer = {0x6A, 0x82}},
        {.name = "an odd path", .command = {0x00, 0xA4, 0x08, 0x0C, 0x03, 0x3F, 0x00, 0xDF}, .answer = {0x67, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualEidCard card_ = card();
        EXPECT_EQ(card_.process(c.command), c.answer);
    }
}

// Reads the selected file to its end with READ BINARY of 255 bytes.
Bytes read_selected(VirtualEidCard& card_)
{
    Bytes file;
    for (;;) {
        const Bytes read{0x00, 0xB0, static_cast<std::uint8_t>(file.size() >> 8),
                         static_cast<std::uint8_t>(file.size() & 0xFF), 0xFF};
        Bytes answer = card_.process(read);
        if (answer.size() == 2 && answer[0] == 0x6C)
            answer = card_.process(Bytes{read[0], read[1], read[2], read[3], answer[1]});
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
            EXPECT_EQ(file.size(), 1900u);
            EXPECT_TRUE(std::all_of(file.begin() + static_cast<std::ptrdiff_t>(der.size()), file.end(),
                                    [](std::uint8_t b) { return b == 0; }));
        }
    }
}

} // namespace
} // namespace vellum::tools::virtual_eid
