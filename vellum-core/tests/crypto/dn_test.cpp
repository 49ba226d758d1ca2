/*
 * Pins the distinguished-name parser from three sides. It covers the full string form through
 * parse_dn, single escape sequences through parse_dn_escape, and the eHealth certificate-subject
 * reading through csr_subject_from_dn, which is built on parse_dn. Each table pairs an input with
 * either the exact attribute list or CSR subject expected, or the exact error text. That text
 * always ends with the whole input, so the messages are part of the contract.
 */
#include <gtest/gtest.h>

#include "crypto/dn.h"

namespace vellum::core::crypto {
namespace {

using Attrs = std::vector<DnAttribute>;

// Accepted inputs show the parser's rules. A trailing comma is allowed and values may be empty.
// Blanks around types and values are dropped, and this includes a tab and a no-break space. A
// semicolon separates like a comma. Only the first '=' splits type from value. Quotes keep commas
// and inner blanks. An escaped trailing blank survives trimming.
TEST(ParseDn, AcceptedForms)
{
    struct Case {
        const char* dn;
        Attrs expected;
    };
    // Escapes: a hex pair stands for a byte. Consecutive pairs that form valid UTF-8 become one
    // character, as with the two-pair escapes giving e-acute. A lone byte that does not complete a
    // sequence becomes the code point of the same value, so "\C3x" gives U+00C3 then x. A
    // backslash before a digit and a non-hex letter escapes only the digit.
    const Case cases[] = {
        {"CN=a", {{"CN", "a"}}},
        {"CN=a,", {{"CN", "a"}}},
        {"CN=,O=b", {{"CN", ""}, {"O", "b"}}},
        {"CN=", {{"CN", ""}}},
        {"CN=   ", {{"CN", ""}}},
        {"O=Big  Org  ,C=BE", {{"O", "Big  Org"}, {"C", "BE"}}},
        {"  O =  x;C=BE", {{"O", "x"}, {"C", "BE"}}},
        {"\tO\u00A0=x", {{"O", "x"}}},
        {"O=\"a, b\",C=BE", {{"O", "a, b"}, {"C", "BE"}}},
        {"O=\"  pad  \"  ,C=BE", {{"O", "  pad  "}, {"C", "BE"}}},
        {"O=\"q\"xC=BE", {{"O", "q"}, {"C", "BE"}}},
        {"O=\"q\\\"uote\"", {{"O", "q\"uote"}}},
        {"CN=\\41", {{"CN", "A"}}},
        {"CN=a\\,b", {{"CN", "a,b"}}},
        {"CN=a \\ ", {{"CN", "a  "}}},
        {"CN=\\C3\\A9t\\C3\\A9", {{"CN", "\u00E9t\u00E9"}}},
        {"CN=\\C3x", {{"CN", "\u00C3x"}}},
        {"CN=\\4g", {{"CN", "4g"}}},
        {"CN=d\u00E9j\u00E0", {{"CN", "d\u00E9j\u00E0"}}},
        {"CN=SSIN=123,CN=second", {{"CN", "SSIN=123"}, {"CN", "second"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dn);
        auto attrs = parse_dn(c.dn);
        ASSERT_TRUE(attrs) << attrs.error().message();
        EXPECT_EQ(*attrs, c.expected);
    }
}

// Errors from malformed syntax share the "invalid distinguished name (reason)" prefix. A backslash
// at the very end has its own message, even inside an open quote. Multi-valued RDNs with '+' and
// '#' hex values are refused outright rather than parsed.
TEST(ParseDn, RefusedForms)
{
    struct Case {
        const char* dn;
        const char* message;
    };
    const Case cases[] = {
        {"", "crypto error: invalid distinguished name (empty): "},
        {"CN", "crypto error: invalid distinguished name (missing '='): CN"},
        {"CN=a,O", "crypto error: invalid distinguished name (missing '='): CN=a,O"},
        {"CN,O=a", "crypto error: invalid distinguished name (missing '='): CN,O=a"},
        {"=a", "crypto error: invalid distinguished name (empty attribute type): =a"},
        {"  =a", "crypto error: invalid distinguished name (empty attribute type):   =a"},
        {"CN=a+OU=b", "crypto error: invalid distinguished name (multi-valued RDNs are not supported): CN=a+OU=b"},
        {"CN=\"a\"+OU=b",
         "crypto error: invalid distinguished name (multi-valued RDNs are not supported): CN=\"a\"+OU=b"},
        {"CN=#0403", "crypto error: invalid distinguished name (hex-encoded values are not supported): CN=#0403"},
        {"CN=\"abc", "crypto error: invalid distinguished name (unterminated quote): CN=\"abc"},
        {"CN=\"", "crypto error: invalid distinguished name (unterminated quote): CN=\""},
        {"CN=abc\\", "crypto error: dangling backslash in distinguished name: CN=abc\\"},
        {"CN=\"abc\\", "crypto error: dangling backslash in distinguished name: CN=\"abc\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dn);
        auto attrs = parse_dn(c.dn);
        ASSERT_FALSE(attrs);
        EXPECT_EQ(attrs.error().kind(), CoreErrorKind::crypto);
        EXPECT_EQ(attrs.error().message(), c.message);
    }
}

// Positions index the string U"41,4G". The escape is read starting just after the backslash. The
// result pairs the decoded character with the number of characters consumed: 2 for a hex pair, 1
// for a single character. Position 3 sees "4G" and takes only '4' because G is not hex. Position 5
// is the end of the string, which gives the dangling-backslash error. The third argument is the
// text quoted in that error.
TEST(ParseDnEscape, HexPairsAndSingleCharacters)
{
    const std::u32string chars = U"41,4G";
    auto hex = parse_dn_escape(chars, 0, "dn");
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->first, U'A');
    EXPECT_EQ(hex->second, 2U);
    auto comma = parse_dn_escape(chars, 2, "dn");
    ASSERT_TRUE(comma);
    EXPECT_EQ(comma->first, U',');
    EXPECT_EQ(comma->second, 1U);
    auto not_hex = parse_dn_escape(chars, 3, "dn");
    ASSERT_TRUE(not_hex);
    EXPECT_EQ(not_hex->first, U'4');
    EXPECT_EQ(not_hex->second, 1U);
    auto dangling = parse_dn_escape(chars, 5, "the dn");
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().message(), "crypto error: dangling backslash in distinguished name: the dn");
    // A single hex pair on its own yields the code point of that byte value, not a UTF-8 decoding.
    auto high = parse_dn_escape(U"C3", 0, "dn");
    ASSERT_TRUE(high);
    EXPECT_EQ(high->first, U'\u00C3');
}

// Each expected subject lists, by position, the CN, O and C values, then the platform OU, the
// second OU, the identifier OU, and an optional application OU. With three OUs the last field is
// nullopt; with four it holds the fourth OU.
TEST(CsrSubjectFromDn, EhealthShapes)
{
    struct Case {
        const char* dn;
        CsrSubject expected;
    };
    // The second case needs quotes because its CN contains a comma; the comma stays in the value.
    const Case cases[] = {
        {"CN=SSIN=123,OU=eHealth-platform Belgium,OU=NURSE,OU=SSIN=123,O=Org,C=BE",
         {"SSIN=123", "Org", "BE", "eHealth-platform Belgium", "NURSE", "SSIN=123", std::nullopt}},
        {"CN=\"SSIN=123, TOOL\",OU=eHealth-platform Belgium,OU=NURSE,OU=SSIN=123,OU=TOOL,O=Org,C=BE",
         {"SSIN=123, TOOL", "Org", "BE", "eHealth-platform Belgium", "NURSE", "SSIN=123", "TOOL"}},
        // The last CN, O and C win.
        {"CN=first,CN=SSIN=1,OU=eHealth-platform Belgium,OU=Q,OU=SSIN=1,O=A,O=B,C=NL,C=BE",
         {"SSIN=1", "B", "BE", "eHealth-platform Belgium", "Q", "SSIN=1", std::nullopt}},
        // An empty OU occurs inside any CN: it is the application identifier.
        {"CN=SSIN=1,OU=eHealth-platform Belgium,OU=Q,OU=SSIN=1,OU=,O=A,C=BE",
         {"SSIN=1", "A", "BE", "eHealth-platform Belgium", "Q", "SSIN=1", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dn);
        auto subject = csr_subject_from_dn(c.dn);
        ASSERT_TRUE(subject) << subject.error().message();
        EXPECT_EQ(*subject, c.expected);
    }
}

// Checks run in a fixed order: CN, O and C must each be present, and then the OU count must be
// three or four (2 and 5 are refused). The first OU must match the platform text exactly,
// including its case. An identifier OU containing '=' must exist. Finally the OUs must sit in the
// expected order relative to the CN. Syntax errors from parse_dn come through unchanged.
TEST(CsrSubjectFromDn, RefusedShapes)
{
    struct Case {
        const char* dn;
        const char* message;
    };
    const Case cases[] = {
        {"OU=a,O=b,C=BE", "crypto error: eHealth DN without CN: OU=a,O=b,C=BE"},
        {"CN=a,C=BE", "crypto error: eHealth DN without O: CN=a,C=BE"},
        {"CN=a,O=b", "crypto error: eHealth DN without C: CN=a,O=b"},
        {"CN=a,OU=x,OU=y,O=b,C=BE", "crypto error: unexpected eHealth DN shape (2 OU): CN=a,OU=x,OU=y,O=b,C=BE"},
        {"CN=a,OU=1,OU=2,OU=3,OU=4,OU=5,O=b,C=BE",
         "crypto error: unexpected eHealth DN shape (5 OU): CN=a,OU=1,OU=2,OU=3,OU=4,OU=5,O=b,C=BE"},
        {"CN=a,OU=eHealth-platform belgium,OU=Q,OU=X=1,O=b,C=BE",
         "crypto error: eHealth DN without the platform OU: CN=a,OU=eHealth-platform belgium,OU=Q,OU=X=1,O=b,C=BE"},
        {"CN=a,OU=eHealth-platform Belgium,OU=Q,OU=X,O=b,C=BE",
         "crypto error: eHealth DN without an identifier OU: CN=a,OU=eHealth-platform Belgium,OU=Q,OU=X,O=b,C=BE"},
        {"CN=SSIN=1,OU=eHealth-platform Belgium,OU=Q,OU=R,OU=SSIN=1,O=b,C=BE",
         "crypto error: eHealth DN with an unexpected OU set: CN=SSIN=1,OU=eHealth-platform Belgium,OU=Q,OU=R,OU=SSIN=1,O=b,C=BE"},
        {"CN=SSIN=1 TOOL,OU=eHealth-platform Belgium,OU=SSIN=1,OU=TOOL,O=b,C=BE",
         "crypto error: eHealth DN with an unexpected OU set: CN=SSIN=1 TOOL,OU=eHealth-platform Belgium,OU=SSIN=1,OU=TOOL,O=b,C=BE"},
        {"CN=a+O=b", "crypto error: invalid distinguished name (multi-valued RDNs are not supported): CN=a+O=b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dn);
        auto subject = csr_subject_from_dn(c.dn);
        ASSERT_FALSE(subject);
        EXPECT_EQ(subject.error().message(), c.message);
    }
}

} // namespace
} // namespace vellum::core::crypto
