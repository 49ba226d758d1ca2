// The renewal's rules: the service's date texts, when a certificate may be renewed, and whose
// certificate the card may renew.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "core/error.h"
#include "flow/renew.h"

namespace vellum::core::flow {
namespace {

using ra::CertificateInfo;
using namespace std::chrono;

// Builds a UTC instant at millisecond precision from calendar fields; utc(2026, 3, 1, 9, 0, 0,
// 250) is 09:00:00.250, which the +01:00 text below must give.
sys_time<milliseconds> utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0)
{
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// read_service_date trims white space, then takes either a text with an offset (T, t or space
// before the time, Z, z or ±hh:mm, optional fraction), converted to UTC, or a T text with no
// offset, read as UTC. "10:00:00-02:30" adds the offset back, giving 12:30 UTC. A space before the
// time is accepted only with an offset. A date alone, missing seconds, a bare dot, an hour-only
// offset or month 13 give no value.
TEST(ReadServiceDate, BothFormsAndIgnoredTexts)
{
    struct Case {
        const char* text;
        std::optional<UtcInstant> expected;
    };
    const Case cases[] = {
        {"2026-03-01T10:00:00Z", utc(2026, 3, 1, 10, 0, 0)},
        {"2026-03-01T10:00:00.250+01:00", utc(2026, 3, 1, 9, 0, 0, 250)},
        {"2026-03-01 10:00:00-02:30", utc(2026, 3, 1, 12, 30, 0)},
        {"2026-03-01t10:00:00z", utc(2026, 3, 1, 10, 0, 0)},
        {" \n2026-03-01T10:00:00Z\t", utc(2026, 3, 1, 10, 0, 0)},
        // Without offset: UTC, fraction optional.
        {"2026-03-01T10:00:00", utc(2026, 3, 1, 10, 0, 0)},
        {"2026-03-01T10:00:00.123456", utc(2026, 3, 1, 10, 0, 0) + microseconds{123456}},
        {"2300-01-01T00:00:00Z", UtcInstant{sys_days{year{2300} / 1 / 1}}},
        {"1600-01-01T00:00:00.25", UtcInstant{sys_days{year{1600} / 1 / 1}, milliseconds{250}}},
        {"  2026-03-01T10:00:00.5  ", utc(2026, 3, 1, 10, 0, 0, 500)},
        // Neither form.
        {"2026-03-01", std::nullopt},
        {"2026-03-01 10:00:00", std::nullopt},
        {"2026-03-01T10:00", std::nullopt},
        {"2026-03-01T10:00:00.", std::nullopt},
        {"2026-03-01T10:00:00+01", std::nullopt},
        {"2026-13-01T10:00:00", std::nullopt},
        {"01/03/2026", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_service_date(c.text), c.expected);
    }
}

// The rules in the order the cases prove: an upper-case REVOKED refuses before anything else, and
// a replaceable certificate then skips both dates. Next, a period start after now refuses before
// expiry is looked at, and a validity end before now refuses last. A date text that
// read_service_date rejects is ignored, and a bound equal to now is accepted.
TEST(CheckRenewable, StatusReplaceableAndDates)
{
    // A fixed now keeps the cases independent of the clock; a period start of 13:00:00+01:00 is
    // exactly this instant.
    const UtcInstant now = utc(2026, 6, 15, 12, 0, 0);
    // Default member initialisers let each case name only its own fields; an empty refusal means
    // acceptance, and then no message is compared.
    struct Case {
        const char* name{};
        std::string status{};
        bool replaceable{};
        std::optional<std::string> period_start{};
        std::optional<std::string> not_after{};
        std::optional<CoreErrorKind> refusal{};
        std::string message{};
    };
    // The early refusal quotes the start text as given, white space included, hence the double
    // space in its message.
    const Case cases[] = {
        {.name = "inside the period",
         .status = "VALID_ACTIVE",
         .period_start = "2026-06-01T00:00:00Z",
         .not_after = "2026-09-01T00:00:00Z"},
        {.name = "revoked wins over replaceable",
         .status = "REVOKED",
         .replaceable = true,
         .refusal = CoreErrorKind::protocol,
         .message = "protocol error: the existing certificate is revoked; request a new certificate instead"},
        {.name = "revoked, dates not looked at",
         .status = "REVOKED",
         .period_start = "2030-01-01T00:00:00Z",
         .refusal = CoreErrorKind::protocol,
         .message = "protocol error: the existing certificate is revoked; request a new certificate instead"},
        {.name = "lower-case status is no revocation", .status = "revoked"},
        {.name = "one minute early, offset +01:00",
         .status = "VALID_ACTIVE",
         .period_start = " 2026-06-15T13:01:00+01:00 ",
         .refusal = CoreErrorKind::not_yet_renewable,
         .message = "the certificate cannot be renewed before  2026-06-15T13:01:00+01:00 "},
        {.name = "early, no offset, fraction",
         .status = "VALID_ACTIVE",
         .period_start = "2026-06-15T12:00:00.001",
         .refusal = CoreErrorKind::not_yet_renewable,
         .message = "the certificate cannot be renewed before 2026-06-15T12:00:00.001"},
        {.name = "start of the period itself", .status = "VALID_ACTIVE", .period_start = "2026-06-15T13:00:00+01:00"},
        {.name = "a date alone is ignored",
         .status = "VALID_ACTIVE",
         .period_start = "2026-12-01",
         .not_after = "2026-12-31"},
        {.name = "expired",
         .status = "VALID_ACTIVE",
         .period_start = "2026-01-01T00:00:00Z",
         .not_after = "2026-06-15T11:59:59",
         .refusal = CoreErrorKind::no_longer_renewable,
         .message = "the certificate has expired and can no longer be renewed; request a new certificate"},
        {.name = "end of validity itself", .status = "VALID_ACTIVE", .not_after = "2026-06-15T12:00:00.000Z"},
        {.name = "replaceable and expired",
         .status = "VALID_ACTIVE",
         .replaceable = true,
         .period_start = "2027-01-01T00:00:00Z",
         .not_after = "2020-01-01T00:00:00Z"},

        // Dates far from now are still the instants they denote.
        {.name = "period starting in 2300",
         .status = "VALID_ACTIVE",
         .period_start = "2300-01-01T00:00:00Z",
         .refusal = CoreErrorKind::not_yet_renewable,
         .message = "the certificate cannot be renewed before 2300-01-01T00:00:00Z"},
        {.name = "period starting in 9999, no offset",
         .status = "VALID_ACTIVE",
         .period_start = "9999-12-31T23:59:59",
         .refusal = CoreErrorKind::not_yet_renewable,
         .message = "the certificate cannot be renewed before 9999-12-31T23:59:59"},
        {.name = "expired in 1600",
         .status = "VALID_ACTIVE",
         .not_after = "1600-01-01T00:00:00Z",
         .refusal = CoreErrorKind::no_longer_renewable,
         .message = "the certificate has expired and can no longer be renewed; request a new certificate"},
        {.name = "expired in year 1",
         .status = "VALID_ACTIVE",
         .period_start = "0001-01-01T00:00:00.5",
         .not_after = "0001-01-01T00:00:00+14:00",
         .refusal = CoreErrorKind::no_longer_renewable,
         .message = "the certificate has expired and can no longer be renewed; request a new certificate"},
        {.name = "period from 1600 until 2300",
         .status = "VALID_ACTIVE",
         .period_start = "1600-01-01T00:00:00Z",
         .not_after = "2300-01-01T00:00:00Z"},
        {.name = "early is reported before expired",
         .status = "VALID_ACTIVE",
         .period_start = "2027-01-01T00:00:00Z",
         .not_after = "2020-01-01T00:00:00Z",
         .refusal = CoreErrorKind::not_yet_renewable,
         .message = "the certificate cannot be renewed before 2027-01-01T00:00:00Z"},

    };
    // Only these four fields of the info are set; the rest keep their defaults.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertificateInfo info;
        info.authentication_certificate_status = c.status;
        info.replaceable = c.replaceable;
        info.replacement_period_start_date = c.period_start;
        info.valid_not_after = c.not_after;
        const auto result = check_renewable(info, now);
        if (!c.refusal) {
            EXPECT_TRUE(result.has_value()) << result.error().message();
            continue;
        }
        // Fatal, so error() is never read from a result that holds a value.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), *c.refusal);
        EXPECT_EQ(result.error().message(), c.message);
    }
}

// A certificate with this subject and nothing else: the holder check reads the subject alone.
crypto::Certificate with_subject(const std::vector<std::pair<const char*, const char*>>& subject)
{
    // The empty certificate is adopted at once so the wrapper owns it; the subject name belongs to
    // that certificate, so entries added to it change its subject.
    X509* x = X509_new();
    crypto::Certificate certificate = crypto::Certificate::adopt(x);
    X509_NAME* name = X509_get_subject_name(x);
    // Each entry is appended as a new RDN in vector order (location -1, set 0), and the length -1
    // measures the UTF-8 value up to its terminator.
    for (const auto& [type, value] : subject)
        X509_NAME_add_entry_by_txt(name, type, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    return certificate;
}

// check_same_holder reads the SSIN the subject names, from an OU or CN value after "SSIN=" or from
// a bare serialNumber, and accepts only an exact match with the card's number. The refusal names
// the number found, or says there was none.
TEST(CheckSameHolder, TheSubjectNamesTheCardHolder)
{
    const std::string card = "85073003328";
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> subject;
        std::optional<std::string> refusal;
    };
    // A CN with text after the number, as in "SSIN=…, TOOL", still names the holder. An OU naming
    // the holder does not outweigh a CN naming someone else, a longer number that starts alike is
    // a different number, and a lower-case "ssin=" prefix counts as no SSIN.
    const Case cases[] = {
        {.name = "eHealth's shape",
         .subject = {{"C", "BE"},
                     {"O", "Federal Government"},
                     {"OU", "SSIN=85073003328"},
                     {"OU", "DOCTOR"},
                     {"OU", "eHealth-platform Belgium"},
                     {"CN", "SSIN=85073003328"}},
         .refusal = {}},
        {.name = "with an application",
         .subject = {{"O", "Org"}, {"OU", "TOOL"}, {"OU", "SSIN=85073003328"}, {"CN", "SSIN=85073003328, TOOL"}},
         .refusal = {}},
        {.name = "the number as serialNumber",
         .subject = {{"CN", "Anne Dupont"}, {"serialNumber", "85073003328"}},
         .refusal = {}},
        {.name = "a colleague's",
         .subject = {{"O", "Federal Government"},
                     {"OU", "SSIN=79021512345"},
                     {"OU", "eHealth-platform Belgium"},
                     {"CN", "SSIN=79021512345"}},
         .refusal = "protocol error: the keystore's certificate is not the card holder's (it names SSIN 79021512345, "
                    "the card 85073003328): renew it with its holder's card"},
        {.name = "the holder's OU under another CN",
         .subject = {{"OU", "SSIN=85073003328"}, {"CN", "SSIN=79021512345"}},
         .refusal = "protocol error: the keystore's certificate is not the card holder's (it names SSIN 79021512345, "
                    "the card 85073003328): renew it with its holder's card"},
        {.name = "a longer number that starts alike",
         .subject = {{"OU", "SSIN=850730033281"}},
         .refusal = "protocol error: the keystore's certificate is not the card holder's (it names SSIN "
                    "850730033281, the card 85073003328): renew it with its holder's card"},
        {.name = "no SSIN at all",
         .subject = {{"O", "Org"}, {"OU", "CBE=0123456789"}, {"CN", "dummy subject"}},
         .refusal = "protocol error: the keystore's certificate is not the card holder's (it names no SSIN, the card "
                    "85073003328): renew it with its holder's card"},
        {.name = "lower-case prefix is no SSIN",
         .subject = {{"OU", "ssin=85073003328"}},
         .refusal = "protocol error: the keystore's certificate is not the card holder's (it names no SSIN, the card "
                    "85073003328): renew it with its holder's card"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each subject goes into a new certificate built by with_subject.
        const auto result = check_same_holder(with_subject(c.subject), card);
        if (!c.refusal) {
            EXPECT_TRUE(result.has_value()) << result.error().message();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        // Every refusal is a protocol error, whichever way the holder differs.
        EXPECT_EQ(result.error().kind(), CoreErrorKind::protocol);
        EXPECT_EQ(result.error().message(), *c.refusal);
    }
}

} // namespace
} // namespace vellum::core::flow
