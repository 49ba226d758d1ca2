/*
 * Tests the identity-file parser on records built by hand and on the virtual card's identity file,
 * and tests lossy UTF-8 decoding. A record is a tag, a length and a value. `put` and `minimal`
 * build such records, and each case compares the whole parsed `EidIdentity` with the expected one.
 * Refused inputs compare the exact error text instead.
 */
#include <gtest/gtest.h>

#include "core/text.h"
#include "eid/read.h"
#include "virtual_card_fixture.h"

namespace vellum::core::eid {
namespace {

using testing::CardInReader;
namespace ve = vellum::tools::virtual_eid;

// Appends one record as tag, one length byte and value. The length is only the low byte of the
// size, so the long-length case in Records writes its length bytes by hand.
void put(Bytes& out, std::uint8_t tag, std::string_view value)
{
    out.push_back(tag);
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// The three records that IncompleteIdentity shows are all required: tag 6, tag 7 and tag 8. The
// tag-7 value can be replaced, so a later record can be checked against it.
Bytes minimal(std::string_view last_name = "Peeters")
{
    Bytes b;
    put(b, 6, "85073003328");
    put(b, 7, last_name);
    put(b, 8, "Alice Marie");
    return b;
}

TEST(ParseIdentityFile, TheVirtualCardsIdentityOverTheCard)
{
    struct Case {
        std::optional<std::string> middle_name;
    };
    // Runs once without and once with a middle name, so both states of the optional field travel
    // from the virtual card through read_eid_file into the parser.
    for (const Case& c : {Case{std::nullopt}, Case{"Jeanne"}}) {
        SCOPED_TRACE(c.middle_name.value_or("(none)"));
        ve::Identity identity;
        identity.middle_name = c.middle_name;
        CardInReader reader(ve::KeyType::rsa, identity);
        auto file = read_eid_file(*reader.session, EidFile::of(EidFileKind::Identity));
        ASSERT_TRUE(file);
        auto parsed = parse_identity_file(*file);
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(*parsed, (EidIdentity{"85073003328", "Peeters", "Alice Marie", c.middle_name, "592123456789"}));
    }
}

TEST(ParseIdentityFile, Records)
{
    struct Case {
        const char* name;
        Bytes input;
        EidIdentity expected;
    };
    // Tag 7 appears twice, and the expected identity keeps "Second": a later record overrides an
    // earlier one.
    Bytes repeated = minimal("First");
    put(repeated, 7, "Second");

    Bytes long_length;
    put(long_length, 6, "1");
    put(long_length, 7, "L");
    // A length byte with its high bit set carries seven bits and continues into the next byte:
    // (0x81 & 0x7F) * 128 + 0x05 = 133, which matches the 133 first-name bytes appended after it.
    long_length.insert(long_length.end(), {8, 0x81, 0x05});
    const std::string first_names(133, 'x');
    long_length.insert(long_length.end(), first_names.begin(), first_names.end());

    Bytes invalid_utf8 = minimal();
    invalid_utf8.insert(invalid_utf8.end(), {9, 4, 'A', 0xC3, 0x28, 0xFF});

    Bytes spaces;
    put(spaces, 6, " 85073003328\t");
    // \xC2\xA0 is a UTF-8 no-break space. The expected "Van Damme" shows it is trimmed like ASCII
    // spaces, tabs and newlines.
    put(spaces, 7, "\xC2\xA0Van Damme ");
    put(spaces, 8, "  ");
    // Tag 8 trims to "", yet it still counts as present, and tag 1 fills the last field with
    // "592".
    put(spaces, 1, "\n592 ");

    Bytes truncated = minimal();
    // The record declares 10 value bytes but only 2 follow. It is dropped, and the records before
    // it still parse.
    truncated.insert(truncated.end(), {9, 10, 'J', 'e'});

    Bytes cut_length = minimal();
    // A length byte with its high bit set and nothing after it: the unfinished length is ignored,
    // like a truncated value.
    cut_length.insert(cut_length.end(), {9, 0x81});

    Bytes skipped;
    put(skipped, 2, "chip");
    // An unknown tag with a value and an unknown tag of length 0 come before the required records.
    // Both must be skipped without shifting what follows.
    skipped.insert(skipped.end(), {17, 0});
    const Bytes m = minimal();
    skipped.insert(skipped.end(), m.begin(), m.end());

    const Case cases[] = {
        {"repeated tag: the later value", repeated, {"85073003328", "Second", "Alice Marie", {}, {}}},
        {"length 0x81 0x05 is 133", long_length, {"1", "L", first_names, {}, {}}},
        {"invalid UTF-8", invalid_utf8, {"85073003328", "Peeters", "Alice Marie", "A\uFFFD(\uFFFD", {}}},
        {"white space trimmed, empty values kept", spaces, {"85073003328", "Van Damme", "", {}, "592"}},
        {"value past the end is ignored", truncated, {"85073003328", "Peeters", "Alice Marie", {}, {}}},
        {"length past the end is ignored", cut_length, {"85073003328", "Peeters", "Alice Marie", {}, {}}},
        {"other tags skipped", skipped, {"85073003328", "Peeters", "Alice Marie", {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_identity_file(c.input);
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(ParseIdentityFile, IncompleteIdentity)
{
    Bytes no_ssin;
    put(no_ssin, 7, "Peeters");
    put(no_ssin, 8, "Alice");
    Bytes no_first_names;
    put(no_first_names, 6, "1");
    put(no_first_names, 7, "Peeters");
    // A missing SSIN, missing first names and empty input all give the same error, so lacking any
    // one required record is enough to refuse.
    for (const Bytes& input : {no_ssin, no_first_names, Bytes{}}) {
        auto parsed = parse_identity_file(input);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(),
                  "card error: identity file is incomplete (missing SSIN, name or first names)");
    }
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence)
{
    struct Case {
        Bytes in;
        std::string out;
    };
    // A valid two-byte sequence passes through, and a lone 0xFF becomes one U+FFFD. A three-byte
    // lead cut after two bytes becomes a single U+FFFD. An encoded surrogate (ED A0 80), which
    // UTF-8 forbids, becomes three U+FFFD, one per byte. A valid four-byte sequence is kept.
    const Case cases[] = {
        {{'L', 0xC3, 0xA9, 'o'}, "L\xC3\xA9o"},
        {{'a', 0xFF, 'b'}, "a\uFFFDb"},
        {{0xE2, 0x82}, "\uFFFD"},
        {{0xED, 0xA0, 0x80}, "\uFFFD\uFFFD\uFFFD"},
        {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(text::utf8_lossy(c.in), c.out);
    }
}

} // namespace
} // namespace vellum::core::eid
