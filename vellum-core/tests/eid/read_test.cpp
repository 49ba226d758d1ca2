/*
 * Tests reading eID files through the virtual card or scripted APDU handlers. It covers the file
 * descriptors and their text form, status-word extraction, and the chunked READ BINARY loop with
 * its answers to 6C, 6B00, 6982/6986, lost chunks and transport failures. It also covers cutting
 * certificate files to their outer DER SEQUENCE. Each test builds a CardInReader and calls
 * read_eid_file, certificate_in_file or read_ca_and_root. It then checks the result against the
 * APDUs in reader.commands() and the sleeps recorded by the simulated clock, which advance time
 * without blocking.
 */
#include "eid/read.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "virtual_card_fixture.h"

namespace vellum::core::eid {
namespace {

using namespace std::chrono_literals;
using testing::CardInReader;
namespace ve = vellum::tools::virtual_eid;

// Path of the identity file, sent in its SELECT command and printed by EidFile::text() as 63, 0,
// 223, 1, 64, 49.
const std::array<std::uint8_t, 6> identity_path = {0x3F, 0x00, 0xDF, 0x01, 0x40, 0x31};

// A response that holds only the two-byte status word, high byte first.
Bytes sw(std::uint16_t w)
{
    return {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
}
// Appends the status word after the response data, where a card answer carries it.
Bytes with_sw(Bytes data, std::uint16_t w)
{
    data.push_back(static_cast<std::uint8_t>(w >> 8));
    data.push_back(static_cast<std::uint8_t>(w));
    return data;
}
// Content that changes from byte to byte, so a chunk read at the wrong offset shows up as a
// mismatch. i * 7 + 3 wraps modulo 256; for example, i = 37 gives 262, stored as 6.
Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}
// A READ BINARY command here is CLA, INS 0xB0, two offset bytes and Le: exactly five bytes, which
// also tells it apart from the SELECT.
bool is_read_binary(const Bytes& c)
{
    return c.size() == 5 && c[1] == 0xB0;
}

TEST(EidFile, TextForm)
{
    EXPECT_EQ(EidFile::of(EidFileKind::Identity).text(),
              "Identity { file_id: [63, 0, 223, 1, 64, 49], estimated_max_size: 179 }");
    EXPECT_EQ(EidFile::of(EidFileKind::AuthenticationCertificate).text(),
              "AuthenticationCertificate { file_id: [63, 0, 223, 0, 80, 56], estimated_max_size: 1900, key_id: 130 }");
    // The non-repudiation key_id 0x83 is 131, one above the authentication file's key_id of 130.
    EXPECT_EQ(EidFile::of(EidFileKind::NonRepudiationCertificate).key_id, 0x83);
    EXPECT_EQ(EidFile::of(EidFileKind::RootCertificate).text(),
              "RootCertificate { file_id: [63, 0, 223, 0, 80, 59], estimated_max_size: 1426 }");
}

TEST(StatusWord, LastTwoBytes)
{
    // The status word is the last two bytes, whatever comes before them. An answer shorter than
    // two bytes is an error that states its byte count.
    EXPECT_EQ(status_word(Bytes{0x01, 0x02, 0x6A, 0x82}).value(), 0x6A82);
    EXPECT_EQ(status_word(Bytes{0x90, 0x00}).value(), 0x9000);
    EXPECT_EQ(status_word(Bytes{0x90}).error().message(), "card error: card answered 1 byte(s), no status word");
    EXPECT_EQ(status_word(Bytes{}).error().message(), "card error: card answered 0 byte(s), no status word");
}

TEST(ReadEidFile, FileSizesAgainstTheVirtualCard)
{
    struct Case {
        std::size_t size;
        std::vector<Bytes> reads; // expected READ BINARY commands
    };
    // The reader asks for 255 bytes (Le 0xFF) at a time, with the offset in P1-P2. For 600 bytes
    // the offsets are 0, 255 and 510 (0x01FE). At 510 only 90 bytes remain, so the card answers
    // 6C5A, and the same offset is asked again with Le 0x5A = 90. An empty file needs just the
    // first command, which meets the end at once.
    const Case cases[] = {
        // 255 bytes: a full step, then 6B00 at offset 255.
        {255, {{0x00, 0xB0, 0x00, 0x00, 0xFF}, {0x00, 0xB0, 0x00, 0xFF, 0xFF}}},
        // 16 bytes: 6C10, then the same offset with Le 0x10.
        {16, {{0x00, 0xB0, 0x00, 0x00, 0xFF}, {0x00, 0xB0, 0x00, 0x00, 0x10}}},
        // 600 bytes: two full steps, 6C5A, then 90 bytes.
        {600,
         {{0x00, 0xB0, 0x00, 0x00, 0xFF},
          {0x00, 0xB0, 0x00, 0xFF, 0xFF},
          {0x00, 0xB0, 0x01, 0xFE, 0xFF},
          {0x00, 0xB0, 0x01, 0xFE, 0x5A}}},
        {0, {{0x00, 0xB0, 0x00, 0x00, 0xFF}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        CardInReader reader;
        const Bytes content = pattern(c.size);
        // Replaces the virtual card's identity file, so the read must return exactly `content`.
        reader.card->set_file(identity_path, content);
        auto data = read_eid_file(*reader.session, EidFile::of(EidFileKind::Identity));
        ASSERT_TRUE(data) << data.error().message();
        EXPECT_EQ(*data, content);
        std::vector<Bytes> reads;
        for (const auto& cmd : reader.commands())
            if (is_read_binary(cmd))
                reads.push_back(cmd);
        EXPECT_EQ(reads, c.reads);
        // Whatever the size, the first command is the SELECT of the identity file by its six-byte
        // path.
        EXPECT_EQ(reader.commands().front(), (Bytes{0x00, 0xA4, 0x08, 0x0C, 0x06, 0x3F, 0x00, 0xDF, 0x01, 0x40, 0x31}));
    }
}

TEST(ReadEidFile, LeZeroCutsTheAnswerToNothing)
{
    int reads = 0;
    // SELECT succeeds, and the first READ BINARY answers 6C00, so the reader retries with Le 0x00.
    // The card then sends five bytes, yet the result is empty: the answer is cut to the corrected
    // Le of zero.
    CardInReader reader([&](const Bytes& apdu) {
        if (apdu[1] == 0xA4)
            return sw(0x9000);
        return ++reads == 1 ? sw(0x6C00) : with_sw(pattern(5), 0x9000);
    });
    auto data = read_eid_file(*reader.session, EidFile::of(EidFileKind::Identity));
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->empty());
    EXPECT_EQ(reader.commands().back(), (Bytes{0x00, 0xB0, 0x00, 0x00, 0x00}));
}

TEST(ReadEidFile, NotFoundIsNotRetried)
{
    // Every command answers 6A82, so the SELECT itself fails. A missing file ends the read after
    // one command and no sleep.
    CardInReader reader([](const Bytes&) { return sw(0x6A82); });
    auto data = read_eid_file(*reader.session, EidFile::of(EidFileKind::Identity));
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(),
              "card error: file Identity { file_id: [63, 0, 223, 1, 64, 49], estimated_max_size: 179 } not found on "
              "the card: SW=6A82");
    EXPECT_EQ(reader.commands().size(), 1u);
    EXPECT_TRUE(reader.sim.clock->sleeps.empty());
}

TEST(ReadEidFile, ThreeAttemptsOnCommandNotAllowed)
{
    CardInReader reader;
    // The virtual card answers 6982 three times. The reader makes three attempts in all, sleeps 40
    // ms and then 80 ms between them, and reports the last status word with the attempt count.
    reader.card->faults().answer_6982 = 3;
    auto data = read_eid_file(*reader.session, EidFile::of(EidFileKind::Identity));
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), "card error: READ BINARY failed: SW=6982 (after 3 attempts)");
    EXPECT_EQ(reader.commands().size(), 3u);
    EXPECT_EQ(reader.sim.clock->sleeps, (std::vector<std::chrono::milliseconds>{40ms, 80ms}));
}

TEST(ReadEidFile, RetryAfterCommandNotAllowedSucceedsWithTheWholeFile)
{
    // The first attempt fails in its second READ BINARY: its data is dropped, not kept.
    const Bytes content = pattern(300);
    // `step` counts every command, SELECT included: 1 is SELECT, 2 the first READ BINARY and 3 the
    // second. Because the count keeps rising across attempts, only the third command answers 6986.
    int step = 0;
    CardInReader reader([&](const Bytes& apdu) {
        ++step;
        if (apdu[1] == 0xA4)
            return sw(0x9000);
        if (step == 3)
            return sw(0x6986);
        // Otherwise the handler acts like a card. It takes the offset from P1-P2, answers 6B00
        // past the end, and answers 6C with the available count when Le asks for more. For 300
        // bytes at offset 255 only 45 remain, so it answers 6C2D.
        const std::size_t offset = static_cast<std::size_t>(apdu[2]) << 8 | apdu[3];
        if (offset >= content.size())
            return sw(0x6B00);
        const std::size_t n = std::min<std::size_t>(apdu[4], content.size() - offset);
        if (n < apdu[4])
            return sw(static_cast<std::uint16_t>(0x6C00 | n));
        return with_sw(Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
                             content.begin() + static_cast<std::ptrdiff_t>(offset + n)),
                       0x9000);
    });
    auto data = read_eid_file(*reader.session, EidFile::of(EidFileKind::Identity));
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(*data, content);
    // One retry means a single 40 ms sleep. Getting exactly the 300 bytes shows that the 255 bytes
    // of the failed attempt were not kept alongside the new read.
    EXPECT_EQ(reader.sim.clock->sleeps, std::vector<std::chrono::milliseconds>{40ms});
}

TEST(ReadEidFile, FailuresEndTheReadAtOnce)
{
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes&)> card;
        std::string message;
    };
    // Each handler fails in one way that must end the read at once, without a retry sleep. The
    // endless card returns 255 bytes at every offset, and the read gives up at offset 32895 = 129
    // * 255, after 129 full chunks. A second 6C10 after the Le was already corrected is a failure,
    // not another correction.
    const Case cases[] = {
        {"unexpected READ BINARY status", [](const Bytes& apdu) { return apdu[1] == 0xA4 ? sw(0x9000) : sw(0x6A86); },
         "card error: READ BINARY failed: SW=6A86"},
        {"response without status word", [](const Bytes& apdu) { return apdu[1] == 0xA4 ? sw(0x9000) : Bytes{0x90}; },
         "card error: card answered 1 byte(s), no status word"},
        {"a card that never reaches the end",
         [](const Bytes& apdu) { return apdu[1] == 0xA4 ? sw(0x9000) : with_sw(Bytes(255, 0xAB), 0x9000); },
         "card error: READ BINARY failed at offset 32895: file larger than the card can address"},
        {"a card that keeps correcting Le", [](const Bytes& apdu) { return apdu[1] == 0xA4 ? sw(0x9000) : sw(0x6C10); },
         "card error: READ BINARY failed: SW=6C10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardInReader reader(c.card);
        auto data = read_eid_file(*reader.session, EidFile::of(EidFileKind::Identity));
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().message(), c.message);
        EXPECT_TRUE(reader.sim.clock->sleeps.empty());
    }
}

TEST(ReadEidFile, TransmitFailures)
{
    CardInReader reader;
    // The PC/SC transmit itself fails, so the first command, the SELECT, reports the error
    // together with the file's text form and the service's message.
    reader.sim.pcsc->transmit_error = 0x80100069;
    auto data = read_eid_file(*reader.session, EidFile::of(EidFileKind::CACertificate));
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(),
              "card error: cannot select file CACertificate { file_id: [63, 0, 223, 0, 80, 58], estimated_max_size: "
              "1556 }: The smart card has been removed, so that further communication is not possible");

    // With the card ejected, the simulated transmit reports a removed card before the handler is
    // reached, so the SELECT fails again.
    CardInReader pulled([](const Bytes& apdu) { return apdu[1] == 0xA4 ? sw(0x9000) : sw(0x9000); });
    pulled.sim.pcsc->eject("Virtual PCD 00 00");
    auto again = read_eid_file(*pulled.session, EidFile::of(EidFileKind::CACertificate));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("cannot select file"), std::string::npos);
}

// A certificate file runs on past its certificate on real cards: the certificate is cut at the
// end of its outer SEQUENCE.
TEST(CertificateInFile, TheCertificateIsItsOuterSequence)
{
    const EidFile root = EidFile::of(EidFileKind::RootCertificate);
    const std::string refused = "card error: file " + root.text() + " holds no DER certificate: ";
    // A SEQUENCE of 300 bytes: 30 82 01 2C and its content.
    Bytes long_form{0x30, 0x82, 0x01, 0x2C};
    // Header 30 82 01 2C: two length bytes give 0x012C = 300, so the whole certificate is 4 + 300
    // = 304 bytes, the figure in the truncated case.
    long_form.resize(4 + 300, 0x5A);
    // A short-form length: 3 is below 0x80, so the certificate is these five bytes.
    const Bytes short_form{0x30, 0x03, 0x02, 0x01, 0x05};
    const auto then = [](Bytes head, const Bytes& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        Bytes file;
        std::optional<Bytes> certificate;
        std::string error;
    };
    // Worked lengths: 0x81 0x80 gives 128 content bytes, so 3 + 128 bytes are kept and the two
    // extra bytes are dropped. 0x81 0x03 is refused because 3 fits the short form, and 0x82 0x00
    // 0x80 because 0x81 0x80 says the same. 0x84 FF FF FF FF gives 4294967295 + 6 = 4294967301,
    // far beyond the 22 bytes present. 0x80 (indefinite) and 0x85 (five length bytes) are refused
    // outright.
    const Case cases[] = {
        {.name = "exact", .file = long_form, .certificate = long_form, .error = ""},
        {.name = "trailing zero bytes",
         .file = then(long_form, Bytes(1600, 0x00)),
         .certificate = long_form,
         .error = ""},
        {.name = "trailing garbage",
         .file = then(long_form, {0x30, 0x82, 0xFF, 0xFF, 0x01}),
         .certificate = long_form,
         .error = ""},
        {.name = "a short length", .file = then(short_form, {0xFF}), .certificate = short_form, .error = ""},
        {.name = "a long length of one byte",
         .file = then(Bytes{0x30, 0x81, 0x80}, Bytes(0x80 + 2, 0x01)),
         .certificate = then(Bytes{0x30, 0x81, 0x80}, Bytes(0x80, 0x01)),
         .error = ""},
        {.name = "truncated",
         .file = Bytes(long_form.begin(), long_form.end() - 1),
         .certificate = std::nullopt,
         .error = "it ends after 303 of the certificate's 304 bytes"},
        {.name = "truncated in the length",
         .file = {0x30, 0x82, 0x01},
         .certificate = std::nullopt,
         .error = "it ends after 3 byte(s), within the header"},
        {.name = "empty", .file = {}, .certificate = std::nullopt, .error = "it starts with no SEQUENCE"},
        {.name = "no SEQUENCE",
         .file = {0x31, 0x03, 0x02, 0x01, 0x05},
         .certificate = std::nullopt,
         .error = "it starts with no SEQUENCE"},
        {.name = "an empty file of zero bytes",
         .file = Bytes(1900, 0x00),
         .certificate = std::nullopt,
         .error = "it starts with no SEQUENCE"},
        {.name = "an indefinite length",
         .file = {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00},
         .certificate = std::nullopt,
         .error = "its length byte 80 is no DER length"},
        {.name = "a long form below 128",
         .file = {0x30, 0x81, 0x03, 0x02, 0x01, 0x05},
         .certificate = std::nullopt,
         .error = "its length is not in the fewest bytes"},
        {.name = "a leading zero length byte",
         .file = then(Bytes{0x30, 0x82, 0x00, 0x80}, Bytes(0x80, 0x01)),
         .certificate = std::nullopt,
         .error = "its length is not in the fewest bytes"},
        {.name = "five length bytes",
         .file = {0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00},
         .certificate = std::nullopt,
         .error = "its length byte 85 is no DER length"},
        {.name = "a length past any file",
         .file = then(Bytes{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(16, 0)),
         .certificate = std::nullopt,
         .error = "it ends after 22 of the certificate's 4294967301 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Returns the bytes of the outer SEQUENCE alone, or a card-kind error whose message starts
        // with `refused`.
        const auto cut = certificate_in_file(root, c.file);
        if (c.certificate) {
            ASSERT_TRUE(cut) << cut.error().message();
            EXPECT_EQ(*cut, *c.certificate);
        } else {
            ASSERT_FALSE(cut);
            EXPECT_EQ(cut.error().kind(), CoreErrorKind::card);
            EXPECT_EQ(cut.error().message(), refused + c.error);
        }
    }
}

// Every certificate file is read as its certificate alone; other files whole.
TEST(ReadEidFile, CertificateFilesGiveTheirCertificateAlone)
{
    CardInReader reader;
    // The virtual card's own DER certificates, against which each read is compared.
    const auto& pki = reader.card->pki();
    struct Case {
        EidFileKind kind;
        const Bytes& der;
    };
    for (const Case& c :
         {Case{EidFileKind::AuthenticationCertificate, pki.auth_der},
          Case{EidFileKind::NonRepudiationCertificate, pki.nonrep_der}, Case{EidFileKind::CACertificate, pki.ca_der},
          Case{EidFileKind::RootCertificate, pki.root_der}}) {
        const EidFile file = EidFile::of(c.kind);
        // Each certificate kind is read in the same session, one after the other.
        SCOPED_TRACE(file.name());
        auto certificate = read_eid_file(*reader.session, file);
        ASSERT_TRUE(certificate) << certificate.error().message();
        EXPECT_EQ(*certificate, c.der);
    }

    // A certificate file that holds none is the card's fault.
    reader.card->set_file({0x3F, 0x00, 0xDF, 0x00, 0x50, 0x38}, Bytes(1900, 0x00));
    const auto none = read_eid_file(*reader.session, EidFile::of(EidFileKind::AuthenticationCertificate));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "card error: file AuthenticationCertificate { file_id: [63, 0, 223, 0, 80, 56], estimated_max_size: "
              "1900, key_id: 130 } holds no DER certificate: it starts with no SEQUENCE");

    // The identity file keeps what follows its records.
    Bytes identity = pattern(40);
    // Forty pattern bytes and then twenty zeros: unlike a certificate file, the identity file
    // comes back whole, trailing zeros included.
    identity.resize(60, 0x00);
    reader.card->set_file(identity_path, identity);
    EXPECT_EQ(read_eid_file(*reader.session, EidFile::of(EidFileKind::Identity)).value(), identity);
}

// Any command whose INS is 0xA4: the SELECT that starts each read.
bool is_select(const Bytes& c)
{
    return c.size() > 1 && c[1] == 0xA4;
}

// Some readers lose a chunk of a file: an empty answer with 9000, 6B00 (as past the end), or a
// short chunk, and give it on the next try. A certificate's first bytes announce its length, so a
// read that ends before it selects the file again and reads on from the same offset, a few times.
TEST(ReadEidFile, AChunkTheReaderLostIsReadAgain)
{
    using As = ve::DroppedChunk::As;
    struct Case {
        const char* name;
        ve::DroppedChunk drop;
        std::size_t read_again_at;
    };
    // 0x5038 names the authentication certificate file by its last two path bytes, 80 and 56.
    // After an empty or 6B00 chunk the read resumes at the lost chunk's offset. After a half chunk
    // it resumes past the 127 bytes that did arrive, for example 255 + 127 = 382.
    const Case cases[] = {
        {.name = "an empty chunk", .drop = {.file = 0x5038, .offset = 255, .as = As::empty}, .read_again_at = 255},
        {.name = "6B00 in the middle",
         .drop = {.file = 0x5038, .offset = 510, .as = As::end_of_file},
         .read_again_at = 510},
        {.name = "a short chunk", .drop = {.file = 0x5038, .offset = 255, .as = As::half}, .read_again_at = 255 + 127},
        {.name = "a short first chunk", .drop = {.file = 0x5038, .offset = 0, .as = As::half}, .read_again_at = 127},
        {.name = "an empty first chunk", .drop = {.file = 0x5038, .offset = 0, .as = As::empty}, .read_again_at = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardInReader reader;
        // The virtual card loses the one chunk described by `drop`, once, and serves it again on
        // the next request.
        reader.card->faults().dropped_chunk = c.drop;
        auto certificate = read_eid_file(*reader.session, EidFile::of(EidFileKind::AuthenticationCertificate));
        ASSERT_TRUE(certificate) << certificate.error().message();
        EXPECT_EQ(*certificate, reader.card->pki().auth_der);
        // Selected again, then read at the offset where the data stopped.
        const auto& sent = reader.commands();
        // The search starts after the first command, so it finds the second SELECT. That SELECT
        // must repeat the first exactly, and the command after it must ask for 255 bytes at the
        // offset where the data stopped.
        const auto again = std::find_if(sent.begin() + 1, sent.end(), is_select);
        ASSERT_NE(again, sent.end());
        EXPECT_EQ(*again, sent.front());
        ASSERT_NE(again + 1, sent.end());
        EXPECT_EQ(again[1], (Bytes{0x00, 0xB0, static_cast<std::uint8_t>(c.read_again_at >> 8),
                                   static_cast<std::uint8_t>(c.read_again_at & 0xFF), 0xFF}));
        // Exactly one extra SELECT and no sleep: a lost chunk is recovered by selecting again, not
        // by the timed retry used for 6982.
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), is_select), 2);
        EXPECT_TRUE(reader.sim.clock->sleeps.empty());
    }
}

TEST(ReadEidFile, AChunkTheReaderKeepsLosingEndsTheRead)
{
    using As = ve::DroppedChunk::As;
    for (const As as : {As::empty, As::end_of_file}) {
        SCOPED_TRACE(as == As::empty ? "empty" : "6B00");
        CardInReader reader;
        // `always` drops the chunk at offset 255 on every try. The read therefore gives up, and
        // the message counts the 255 bytes that did arrive against the certificate's full size.
        reader.card->faults().dropped_chunk = ve::DroppedChunk{.file = 0x5038, .offset = 255, .as = as, .always = true};
        auto certificate = read_eid_file(*reader.session, EidFile::of(EidFileKind::AuthenticationCertificate));
        ASSERT_FALSE(certificate);
        EXPECT_EQ(certificate.error().message(),
                  "card error: file AuthenticationCertificate { file_id: [63, 0, 223, 0, 80, 56], estimated_max_size: "
                  "1900, key_id: 130 } holds no DER certificate: it ends after 255 of the certificate's " +
                      std::to_string(reader.card->pki().auth_der.size()) + " bytes");
        // The first read and three more.
        EXPECT_EQ(std::count_if(reader.commands().begin(), reader.commands().end(), is_select), 4);
    }
}

// A file whose first bytes are no certificate's is not read again: it is the card's fault.
TEST(ReadEidFile, AFileHoldingNoCertificateIsNotReadAgain)
{
    CardInReader reader;
    reader.card->set_file({0x3F, 0x00, 0xDF, 0x00, 0x50, 0x38}, Bytes(1900, 0x00));
    // A file of zero bytes announces no length, so there is nothing to read on towards, and the
    // read is not attempted again.
    ASSERT_FALSE(read_eid_file(*reader.session, EidFile::of(EidFileKind::AuthenticationCertificate)));
    EXPECT_EQ(std::count_if(reader.commands().begin(), reader.commands().end(), is_select), 1);
}

TEST(ReadCaAndRoot, BothCertificatesInOrder)
{
    CardInReader reader;
    // The pair holds the CA certificate first and the root certificate second.
    auto certs = read_ca_and_root(*reader.session);
    ASSERT_TRUE(certs) << certs.error().message();
    EXPECT_EQ(certs->first, reader.card->pki().ca_der);
    EXPECT_EQ(certs->second, reader.card->pki().root_der);
}

} // namespace
} // namespace vellum::core::eid
