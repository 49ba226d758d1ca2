/*
 * Checks the text helpers: finding the first character XML 1.0 cannot carry, the error that names
 * a field holding one, and lossy UTF-8 decoding, with and without a byte bound. Lossy decoding
 * replaces each maximal ill-formed subpart with one U+FFFD, and utf8_decode agrees with it.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace vellum::core::text {
namespace {

// Tab, CR and LF pass but other C0 controls do not, and U+FFFE and U+FFFF fail while U+FFFD
// passes. Bytes that are not well-formed UTF-8 are reported as such. The offset counts bytes, so
// U+FFFF after the three-byte U+FFFD is at 3.
TEST(Text, FirstCharacterThatXmlCannotCarry)
{
    struct Case {
        std::string text;
        std::optional<std::size_t> offset;
        std::string described;
    } cases[] = {
        {"", std::nullopt, ""},
        {"R&D <a> \"q\" 'x' \t\r\n", std::nullopt, ""},
        {"0470\x01"
         "123456",
         4, "U+0001"},
        {"a\x1F", 1, "U+001F"},
        {std::string("a\0b", 3), 1, "U+0000"},
        {"\x7F\xC2\x85 ok", std::nullopt, ""}, // DEL and U+0085 are XML 1.0 characters
        {"\xEF\xBF\xBD\xEF\xBF\xBF", 3, "U+FFFF"},
        {"\xEF\xBF\xBE", 0, "U+FFFE"},
        {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", std::nullopt, ""}, // U+1F600, U+10FFFF
        {"ab\xED\xA0\x80", 2, "a byte that is not UTF-8"},      // a surrogate
        {"\xC3", 0, "a byte that is not UTF-8"},
        {"\xC0\xAF", 0, "a byte that is not UTF-8"}, // overlong
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto found = first_non_xml_char(c.text);
        ASSERT_EQ(found.has_value(), c.offset.has_value());
        if (found) {
            EXPECT_EQ(found->offset, *c.offset);
            EXPECT_EQ(describe(*found), c.described);
        }
    }
}

// The message names the field, the code point and its byte offset.
TEST(Text, RequireXmlTextNamesWhatAndWhere)
{
    EXPECT_TRUE(require_xml_text("phonePrivate", "+32 470 12 34 56"));
    const auto r = require_xml_text("phonePrivate", "0470\x01"
                                                    "123456");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "crypto error: phonePrivate cannot go into a request: U+0001 at byte 4 is not allowed in XML 1.0");
}

// Cut at the bound, never inside a sequence it copies or adds, and ASCII in runs of any length.
TEST(Text, LossyDecodingWithinABound)
{
    // max_size bounds the output in bytes, and complete is false when input was left out.
    // "abc\xFF" within 6 fits abc plus the three-byte U+FFFD, but within 5 stops at "abc".
    struct Case {
        std::string in;
        std::size_t max_size;
        std::string out;
        bool complete;
    } cases[] = {
        {"abc\xFF", 6, "abc\xEF\xBF\xBD", true},
        {"abc\xFF", 5, "abc", false},
        {"abc\xFF", 2, "ab", false},
        {"\xFF" + std::string(20, 'a') + "\xC3\xA9", 25, "\xEF\xBF\xBD" + std::string(20, 'a') + "\xC3\xA9", true},
        {"\xFF" + std::string(20, 'a') + "\xC3\xA9", 24, "\xEF\xBF\xBD" + std::string(20, 'a'), false},
        {std::string(17, 'a') + "\x80" + std::string(9, 'b'), 29,
         std::string(17, 'a') + "\xEF\xBF\xBD" + std::string(9, 'b'), true},
        {"", 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in + " within " + std::to_string(c.max_size));
        const auto bounded = utf8_lossy(c.in, c.max_size);
        EXPECT_EQ(bounded.text, c.out);
        EXPECT_EQ(bounded.complete, c.complete);
    }
}

// The truncated four-byte prefix F0 9F 98 is one subpart. C0 can never start a sequence, and A0
// cannot follow ED, so those bytes are replaced one by one.
TEST(Text, LossyDecodingReplacesEachMaximalSubpart)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xF0\x9F\x98", "a\xEF\xBF\xBD"},                       // one truncated sequence, one U+FFFD
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong: two bytes, two U+FFFD
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate: three
        {"\xE2\x82", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        // is_utf8 holds exactly when lossy decoding changes nothing.
        EXPECT_EQ(is_utf8(c.in), c.in == c.out);
        // utf8_decode gives U+FFFD in the same places, so re-encoding its code points must rebuild
        // the lossy text.
        std::string again;
        for (char32_t cp : utf8_decode(c.in))
            utf8_append(again, cp);
        EXPECT_EQ(again, c.out);
    }
}

} // namespace
} // namespace vellum::core::text
