/*
 * Tests the pending-request sidecar: write_sidecar_json turns a SidecarRecord into a fixed,
 * indented version-3 JSON object, and read_sidecar_json reads that object, or the same fields as a
 * positional array, back into a record. Refusals are io errors: JSON faults end with "at line N
 * column M", while version, environment and created_at faults get exact messages.
 * sidecar_of_newer_format recognises a file of a higher version, and created_at is kept to the
 * nanosecond, only within the years 0000 to 9999. The last test checks how a CertificateRequest
 * becomes a record and a fetch.
 */
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "flow/certificate_request.h"
#include "flow/pending.h"
#include "flow/request.h"

namespace vellum::core::flow {
namespace {

using namespace std::chrono;

// Builds a UTC instant from calendar fields and nanoseconds. The year may be negative or past
// 9999, which the range tests use. at(2026, 2, 3, 13, 5, 9, 123'000'000) is written as
// "13:05:09.123".
UtcInstant at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0)
{
    return UtcInstant{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s}, nanoseconds{ns}};
}

// One warning with a parameter and one without, the acceptance environment and a millisecond
// fraction, so each field's form shows up in the exact text.
SidecarRecord sample()
{
    SidecarRecord r;
    r.common_name = "SSIN=85073100135";
    r.ssin = "85073100135";
    r.last_name = "Peeters";
    r.first_names = "Jan Maria";
    r.public_key_identifier = "0A1B2C";
    r.warnings = {{"ANTI_PATTERN_WARNING_THRESHOLD_EXCEEDED", "too many requests", std::string("5")},
                  {"OTHER", "no parameter", std::nullopt}};
    r.created_at = at(2026, 2, 3, 13, 5, 9, 123'000'000);
    r.environment = Environment::acceptance;
    r.automatically_validated = true;
    return r;
}

// Fixes the whole layout: two-space indent, version first and the keys in this order, booleans
// bare, and a missing parameter as null. created_at is in UTC with +00:00 rather than Z, and
// trailing zeros of the fraction are dropped.
TEST(WriteSidecar, ExactText)
{
    auto text = write_sidecar_json(sample());
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, R"({
  "version": 3,
  "common_name": "SSIN=85073100135",
  "ssin": "85073100135",
  "last_name": "Peeters",
  "first_names": "Jan Maria",
  "public_key_identifier": "0A1B2C",
  "automatically_validated": true,
  "environment": "acceptance",
  "created_at": "2026-02-03T13:05:09.123+00:00",
  "warnings": [
    {
      "code": "ANTI_PATTERN_WARNING_THRESHOLD_EXCEEDED",
      "message": "too many requests",
      "parameter": "5"
    },
    {
      "code": "OTHER",
      "message": "no parameter",
      "parameter": null
    }
  ]
})");
}

TEST(WriteSidecar, EmptyWarningsNullValidationAndEscapes)
{
    SidecarRecord r = sample();
    r.warnings.clear();
    r.automatically_validated.reset();
    r.last_name = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9";
    r.created_at = at(2026, 2, 3, 13, 5, 9);
    auto text = write_sidecar_json(r);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("  \"warnings\": []\n}"), std::string::npos) << *text;
    EXPECT_TRUE(text->ends_with("[]\n}"));
    EXPECT_NE(text->find("\"automatically_validated\": null,"), std::string::npos);
    EXPECT_NE(text->find("\"created_at\": \"2026-02-03T13:05:09+00:00\","), std::string::npos);
    EXPECT_NE(text->find("\"last_name\": \"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\","),
              std::string::npos)
        << *text;
    auto back = read_sidecar_json(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
}

// A byte that isn't valid UTF-8 makes the write fail with an io error instead of producing text.
TEST(WriteSidecar, InvalidUtf8CannotBeSerialized)
{
    SidecarRecord r = sample();
    r.first_names = "\xFF";
    auto text = write_sidecar_json(r);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), CoreErrorKind::io);
    EXPECT_TRUE(text.error().message().starts_with("io error: pending request: cannot serialize: "))
        << text.error().message();
}

// The last two required members; 10:15:30+01:00 reads as 09:15:30 UTC, the instant every accepted
// case checks.
constexpr std::string_view valid_tail = R"("environment": "production", "created_at": "2025-03-14T10:15:30+01:00")";

// Wraps members into an object after the six fixed string fields. The caller's text must end
// without a trailing comma, so it either puts the tail last or adds members after it with a
// leading comma.
std::string with(std::string_view members)
{
    return std::string(R"({"version": 3, "common_name": "cn", "ssin": "1", "last_name": "L", "first_names": "F",
 "public_key_identifier": "AB", )") +
           std::string(members) + "}";
}

// A missing or null validation reads as none, and unknown keys of any type are skipped at either
// level. A warning may lack its parameter or be an array of two or three strings. The array form
// lists the fields by position, with or without the final warnings.
TEST(ReadSidecar, AcceptedForms)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<bool> validated;
        std::size_t warnings;
    };
    // Copied into a string so it can be joined with +.
    const std::string tail(valid_tail);
    const Case cases[] = {
        {"minimal", with(tail), std::nullopt, 0},
        {"null validation", with(R"("automatically_validated": null, )" + tail), std::nullopt, 0},
        {"false validation", with(R"("automatically_validated": false, )" + tail), false, 0},
        {"unknown keys of any kind",
         with(R"("extra": {"a": [1, {"b": null}]}, "more": [true], )" + tail + R"(, "z": 1.5)"), std::nullopt, 0},
        {"warning with extra key and missing parameter",
         with(tail + R"(, "warnings": [{"code": "C", "x": [1], "message": "M"}])"), std::nullopt, 1},
        {"warning as an array", with(tail + R"(, "warnings": [["C", "M", "P"], ["C2", "M2"]])"), std::nullopt, 2},
        {"array form", R"(  [3, "cn", "1", "L", "F", "AB", true, "production", "2025-03-14T09:15:30Z", []]  )", true,
         0},
        {"array form without warnings", R"([3, "cn", "1", "L", "F", "AB", null, "production", "2025-03-14T09:15:30Z"])",
         std::nullopt, 0},
        {"surrounding white space", "\n\t " + with(tail) + " \r\n", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_sidecar_json(c.text);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->common_name, "cn");
        EXPECT_EQ(r->public_key_identifier, "AB");
        EXPECT_EQ(r->environment, Environment::production);
        EXPECT_EQ(r->created_at, at(2025, 3, 14, 9, 15, 30));
        EXPECT_EQ(r->automatically_validated, c.validated);
        EXPECT_EQ(r->warnings.size(), c.warnings);
    }
}

// The version is checked first, so version 4 beside a bad environment and created_at is reported
// as a version fault. Environment names are case-sensitive and quoted with JSON escapes, and
// 2025-02-29 does not exist, so it is out of range. Every other fault is unreadable JSON: wrong
// types, a version outside unsigned 32 bits or not an integer, null warnings, missing or duplicate
// keys at either level, a wrong array length, trailing input, empty or broken text, an invalid
// byte and 1000 nested arrays.
TEST(ReadSidecar, RefusedForms)
{
    struct Case {
        const char* name;
        std::string text;
        std::string message;    // exact, or the start of an unreadable-JSON message
        std::string names = {}; // what the JSON fault text must mention
    };
    const std::string tail(valid_tail);
    const std::string json = "io error: pending request: unreadable JSON: ";
    const Case cases[] = {
        {"version 2",
         R"({"version": 2, "common_name": "cn", "ssin": "1", "last_name": "L", "first_names": "F",
 "public_key_identifier": "AB", )" +
             tail + "}",
         "io error: pending request: unsupported format version 2 (expected 3)"},
        {"version and environment wrong: version first",
         R"({"version": 4, "common_name": "cn", "ssin": "1", "last_name": "L", "first_names": "F",
 "public_key_identifier": "AB", "environment": "prod", "created_at": "x"})",
         "io error: pending request: unsupported format version 4 (expected 3)"},
        {"capitalised environment", with(R"("environment": "Production", "created_at": "2025-03-14T09:15:30Z")"),
         "io error: pending request: unknown environment \"Production\""},
        {"environment with escapes", with(R"("environment": "a\"b\\c\n", "created_at": "2025-03-14T09:15:30Z")"),
         "io error: pending request: unknown environment \"a\\\"b\\\\c\\n\""},
        {"bad created_at", with(R"("environment": "acceptance", "created_at": "2025-03-14")"),
         "io error: pending request: bad created_at: premature end of input"},
        {"created_at out of range", with(R"("environment": "acceptance", "created_at": "2025-02-29T00:00:00Z")"),
         "io error: pending request: bad created_at: input is out of range"},
        {"version as a string", R"({"version": "3"})", json, "expected u32"},
        {"negative version", R"({"version": -1})", json, "integer `-1`"},
        {"fractional version", R"({"version": 3.0})", json, "floating point"},
        {"version over 32 bits", R"({"version": 4294967296})", json, "4294967296"},
        {"warnings null", with(tail + R"(, "warnings": null)"), json, "null"},
        {"missing key", R"({"version": 3, "common_name": "cn"})", json, "missing field `ssin`"},
        {"missing code", with(tail + R"(, "warnings": [{"message": "M"}])"), json, "missing field `code`"},
        {"duplicate key", with(tail + R"(, "ssin": "2")"), json, "duplicate field `ssin`"},
        {"duplicate in a warning", with(tail + R"(, "warnings": [{"code": "a", "message": "b", "code": "c"}])"), json,
         "duplicate field `code`"},
        {"wrong type", R"({"version": 3, "common_name": 5})", json, "invalid type: integer `5`, expected a string"},
        {"validation as text", with(R"("automatically_validated": "true", )" + tail), json, "expected a boolean"},
        {"environment as number", with(R"("environment": 1, "created_at": "2025-03-14T09:15:30Z")"), json,
         "expected a string"},
        {"not an object", "42", json, "struct SidecarFile"},
        {"short array", R"([3, "cn"])", json, "invalid length 2"},
        {"long array", R"([3, "cn", "1", "L", "F", "AB", true, "production", "2025-03-14T09:15:30Z", [], 1])", json,
         "invalid length 11"},
        {"trailing input", with(tail) + " {}", json, ""},
        {"broken JSON", R"({"version": 3,)", json, ""},
        {"empty", "", json, ""},
        {"invalid UTF-8", with(R"("x": ")" + std::string("\xFF") + R"(", )" + tail), json, ""},
        {"deep nesting", with(R"("x": )" + std::string(1000, '[') + std::string(1000, ']') + ", " + tail), json, ""},
    };
    // Each JSON fault message must end with where the fault was found.
    const std::regex place(R"( at line \d+ column \d+$)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_sidecar_json(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreErrorKind::io);
        const std::string message = r.error().message();
        // The shared prefix marks a JSON fault; any other message must match whole.
        if (c.message == json) {
            EXPECT_TRUE(message.starts_with(json)) << message;
            EXPECT_NE(message.find(c.names), std::string::npos) << message;
            EXPECT_TRUE(std::regex_search(message, place)) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
}

// Only the version says that a newer program wrote a sidecar, whatever the rest of it holds.
// A sidecar written from the sample with that version.
std::string with_version(unsigned version)
{
    // Replaces the 12 characters of "version": 3 in the written sample, leaving every other byte
    // as written.
    std::string text = *write_sidecar_json(sample());
    text.replace(text.find("\"version\": 3"), 12, fmt::format("\"version\": {}", version));
    return text;
}

// A newer format is a top-level version that is an integer above 3, as an object member or the
// first array element, even past 32 bits, whatever else the text holds. The text must still parse,
// so a cut text with version 99 inside its first 30 bytes is not one. Versions 3, 2 and 0,
// negatives, text, fractions, absence and a nested version give no error, leaving them to the full
// reader.
TEST(SidecarOfNewerFormat, TellsANewerVersionByItsNumberAlone)
{
    const std::string newer = "io error: pending request: unsupported format version {} (expected 3): a newer "
                              "version of this program wrote it; resume the request with that version";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::uint64_t> version; // none: not a newer format
    };
    const Case cases[] = {
        {"version 4 of this shape", with_version(4), 4},
        {"version 99 of another shape", R"({"request": {"key": [1, 2]}, "version": 99})", 99},
        {"a version past 32 bits", R"({"version": 1099511627776})", 1099511627776},
        {"the array form", R"([99, "cn"])", 99},
        {"version 3", with_version(3), std::nullopt},
        {"version 2", with_version(2), std::nullopt},
        {"version 0", R"({"version": 0})", std::nullopt},
        {"a negative version", R"({"version": -99})", std::nullopt},
        {"a version as text", R"({"version": "99"})", std::nullopt},
        {"a fractional version", R"({"version": 99.5})", std::nullopt},
        {"no version", R"({"common_name": "cn"})", std::nullopt},
        {"a version below the top", R"({"inner": {"version": 99}})", std::nullopt},
        {"cut short", with_version(99).substr(0, 30), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = sidecar_of_newer_format(c.text);
        ASSERT_EQ(error.has_value(), c.version.has_value());
        if (error) {
            EXPECT_EQ(error->kind(), CoreErrorKind::io);
            // The message is not a literal, so fmt::runtime is needed to format it at run time.
            EXPECT_EQ(error->message(), fmt::format(fmt::runtime(newer), *c.version));
        }
    }
}

TEST(ReadSidecar, FaultsArePlacedAtTheirLine)
{
    auto r = read_sidecar_json("{\n  \"version\": 3,\n  \"ssin\": \"1\",\n  \"ssin\": \"2\"\n}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("duplicate field `ssin` at line 4 column "), std::string::npos)
        << r.error().message();
}

// All nine fraction digits survive a write and a read.
TEST(ReadSidecar, RoundTripToTheNanosecond)
{
    SidecarRecord r = sample();
    r.created_at = at(2026, 12, 15, 23, 59, 59, 987'654'321);
    auto text = write_sidecar_json(r);
    ASSERT_TRUE(text);
    auto back = read_sidecar_json(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
}

// Years 1, 1600, 2300 and 9999 round-trip, and an offset text from 1600 converts back by one hour
// to midnight UTC.
TEST(ReadSidecar, CreatedAtOfAnyFourDigitYear)
{
    for (const UtcInstant instant : {at(1, 1, 1, 0, 0, 0), at(1600, 1, 1, 0, 0, 0, 5), at(2300, 1, 1, 0, 0, 0),
                                     at(9999, 12, 31, 23, 59, 59, 999'999'999)}) {
        SidecarRecord r = sample();
        r.created_at = instant;
        auto text = write_sidecar_json(r);
        ASSERT_TRUE(text);
        SCOPED_TRACE(*text);
        auto back = read_sidecar_json(*text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->created_at, instant);
    }
    auto r = read_sidecar_json(with(R"("environment": "production", "created_at": "1600-01-01T01:00:00+01:00")"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->created_at, at(1600, 1, 1, 0, 0, 0));
}

// The first instant of year 0 and the last nanosecond of 9999 are written and read back; anything
// outside that span is refused before any text is made.
TEST(WriteSidecar, CreatedAtIsWrittenOnlyWhereItReadsBack)
{
    for (const UtcInstant instant : {at(0, 1, 1, 0, 0, 0), at(9999, 12, 31, 23, 59, 59, 999'999'999)}) {
        SidecarRecord r = sample();
        r.created_at = instant;
        auto text = write_sidecar_json(r);
        ASSERT_TRUE(text) << text.error().message();
        auto back = read_sidecar_json(*text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->created_at, instant);
    }
    // Years no RFC 3339 text holds; a stamp of year 0000 read in a zone east of UTC gives one,
    // a file time on a file system of 64-bit times the last (2^32 days after 2026).
    const UtcInstant far{sys_seconds{seconds{(std::int64_t{1} << 32) * 86400 + 1'767'225'600}}, nanoseconds{0}};
    // Year 10000, the year before year 0, a far negative year and far all fail with the same
    // message; far's shift is done in 64 bits, giving 371 085 174 374 400 seconds before the
    // offset is added.
    for (const UtcInstant instant :
         {at(10000, 1, 1, 0, 0, 0), at(-1, 12, 31, 23, 59, 0), at(-30000, 1, 1, 0, 0, 0, 1), far}) {
        SidecarRecord r = sample();
        r.created_at = instant;
        auto text = write_sidecar_json(r);
        ASSERT_FALSE(text) << *text;
        EXPECT_EQ(text.error().message(),
                  "io error: pending request: cannot serialize: created_at lies outside the years 0000 to 9999");
    }
}

// Whatever a sidecar's created_at says, the record read holds an instant that RFC 3339 writes:
// the listing shows it and a rewritten sidecar reads back the same.
TEST(ReadSidecar, CreatedAtIsReadOnlyAsAnInstantOfTheYears0000To9999)
{
    struct Case {
        const char* text;
        const char* written; // nullptr: refused
    };
    const Case cases[] = {
        {"9999-12-31T23:59:60Z", nullptr},
        {"9999-12-31T23:59:60.5+00:00", nullptr},
        {"9999-12-31T23:30:00-01:00", nullptr},
        {"9999-12-31T23:59:59.999999999-00:01", nullptr},
        {"9999-12-31T00:01:00-23:59", nullptr},
        {"9999-12-31T00:00:59.999999999-23:59", "9999-12-31T23:59:59.999999999+00:00"},
        {"0000-01-01T00:00:00+00:01", nullptr},
        {"0000-01-01T00:30:00.5+23:59", nullptr},
        {"0000-01-01T00:59:59.9999999999999+01:00", nullptr},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
        {"0000-01-01T01:00:00+01:00", "0000-01-01T00:00:00+00:00"},
        {"0000-01-01T00:00:00-00:00", "0000-01-01T00:00:00+00:00"},
        {"9999-12-31T23:59:59.9999999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
        {"9999-12-31T22:59:59.999-01:00", "9999-12-31T23:59:59.999+00:00"},
        {"9999-12-31t23:59:59+23:59", "9999-12-31T00:00:59+00:00"},
        {"2025-06-30T23:59:60Z", "2025-07-01T00:00:00+00:00"},
        {"2025-06-30T23:59:60.123456789123Z", "2025-07-01T00:00:00.123456789+00:00"},
        {"2025-07-01T01:59:60+02:00", "2025-07-01T00:00:00+00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_sidecar_json(with(fmt::format(R"("environment": "production", "created_at": "{}")", c.text)));
        if (c.written == nullptr) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "io error: pending request: bad created_at: input is out of range");
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        const auto text = write_sidecar_json(*r);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_NE(text->find(fmt::format("\"created_at\": \"{}\"", c.written)), std::string::npos) << *text;
        const auto back = read_sidecar_json(*text);
        ASSERT_TRUE(back) << back.error().message();
        // The rewritten text reads back the same instant.
        EXPECT_EQ(back->created_at, r->created_at);
    }
}

// The +01:00 time comes back one hour earlier with +00:00, and the absent validation is written as
// null.
TEST(ReadSidecar, OffsetIsConvertedAndWrittenBackInUtc)
{
    auto r = read_sidecar_json(with(R"("environment": "production", "created_at": "2025-03-14T10:15:30+01:00")"));
    ASSERT_TRUE(r);
    auto text = write_sidecar_json(*r);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"created_at\": \"2025-03-14T09:15:30+00:00\""), std::string::npos);
    EXPECT_NE(text->find("\"automatically_validated\": null"), std::string::npos);
}

TEST(CertificateRequestRecords, CopiesFieldsAndSharesTheKey)
{
    // A P-256 key is made here and adopted by the request below, so the request owns it.
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(raw, nullptr);
    CertificateRequest request;
    request.identity = {"85073100135", "Peeters", "Jan Maria", std::nullopt, std::nullopt};
    request.common_name = "SSIN=85073100135";
    request.public_key_identifier = "ABCD";
    request.warnings = {{"B", "second", std::nullopt}, {"A", "first", std::string("p")}};
    request.key = crypto::PrivateKey::adopt(raw);
    request.created_at = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + nanoseconds{6};
    request.automatically_validated = false;
    request.environment = Environment::acceptance;

    // Identity fields are spread into the record, warnings keep their order (B before A), and
    // created_at becomes a UtcInstant.
    const SidecarRecord record = sidecar_record_from_request(request);
    EXPECT_EQ(record.common_name, "SSIN=85073100135");
    EXPECT_EQ(record.ssin, "85073100135");
    EXPECT_EQ(record.last_name, "Peeters");
    EXPECT_EQ(record.first_names, "Jan Maria");
    EXPECT_EQ(record.public_key_identifier, "ABCD");
    EXPECT_EQ(record.warnings, request.warnings);
    EXPECT_EQ(record.created_at, UtcInstant(request.created_at));
    EXPECT_EQ(record.environment, Environment::acceptance);
    EXPECT_EQ(record.automatically_validated, std::optional<bool>(false));

    const CertificateFetch fetch = make_certificate_fetch(request);
    EXPECT_EQ(fetch.public_key_identifier, "ABCD");
    EXPECT_EQ(fetch.warnings, request.warnings);
    EXPECT_EQ(fetch.key.get(), raw); // the same key object, not a copy
    EXPECT_EQ(clone_warnings(request.warnings), request.warnings);
}

} // namespace
} // namespace vellum::core::flow
