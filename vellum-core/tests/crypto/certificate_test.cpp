/*
 * Checks validity_at, which places an instant before, inside or after a certificate's validity
 * window once each bound is widened by a leeway. It also checks that bounds that do not parse
 * admit no instant, and that time_text writes instants in the same form as the certificate's bound
 * texts. Each test builds a fresh EC-keyed certificate from the two fixed bounds below.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "crypto/certificate.h"
#include "flow/request.h"
#include "test_support.h"

namespace vellum::core::crypto {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Converts a Unix time to a system clock instant.
system_clock::time_point at(std::time_t t)
{
    return system_clock::from_time_t(t);
}

// 2027-03-05 09:08:07 UTC and 2030-03-05 09:08:07 UTC.
constexpr std::time_t from = 1804237687;
constexpr std::time_t until = 1898932087;

// The fetch stage's skew widens each bound, to the second, and no further.
TEST(ValidityAt, EachBoundIsWidenedByTheSkewAndNoMore)
{
    const PrivateKey key = test::ec_key();
    const Certificate cert = test::make_certificate(key, {.subject_cn = "x", .not_before = from, .not_after = until});
    const auto skew = flow::certificate_clock_skew;
    ASSERT_EQ(skew, seconds(300));
    struct Case {
        const char* name;
        system_clock::time_point now;
        seconds leeway;
        Validity expected;
    };
    // Both bounds count as inside: at(from) and at(until) are valid even with no leeway, and
    // exactly the skew beyond either bound is still valid.
    const Case cases[] = {
        {"a day before", at(from) - seconds(86400), skew, Validity::not_yet_valid},
        {"a second more than the skew before", at(from) - skew - seconds(1), skew, Validity::not_yet_valid},
        {"the skew before", at(from) - skew, skew, Validity::valid},
        {"a second before, without leeway", at(from) - seconds(1), seconds(0), Validity::not_yet_valid},
        {"at the start", at(from), seconds(0), Validity::valid},
        {"inside", at(from) + seconds(86400), skew, Validity::valid},
        {"at the end", at(until), seconds(0), Validity::valid},
        {"a second after, without leeway", at(until) + seconds(1), seconds(0), Validity::expired},
        {"the skew after", at(until) + skew, skew, Validity::valid},
        {"a second more than the skew after", at(until) + skew + seconds(1), skew, Validity::expired},
        {"a day after", at(until) + seconds(86400), skew, Validity::expired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validity_at(cert, c.now, c.leeway), c.expected);
    }
}

TEST(ValidityAt, ABoundThatDoesNotParseLeavesNoInstantInside)
{
    const PrivateKey key = test::ec_key();
    Certificate cert = test::make_certificate(key, {.subject_cn = "x", .not_before = from, .not_after = until});
    // The start bound is overwritten with text that is not an ASN.1 time, so even a day inside the
    // window reads as not yet valid. A bad end bound reads as expired instead.
    ASSERT_EQ(ASN1_STRING_set(X509_getm_notBefore(cert.get()), "not a time", -1), 1);
    EXPECT_EQ(validity_at(cert, at(from) + seconds(86400), flow::certificate_clock_skew), Validity::not_yet_valid);
    cert = test::make_certificate(key, {.subject_cn = "x", .not_before = from, .not_after = until});
    ASSERT_EQ(ASN1_STRING_set(X509_getm_notAfter(cert.get()), "not a time", -1), 1);
    EXPECT_EQ(validity_at(cert, at(from) + seconds(86400), flow::certificate_clock_skew), Validity::expired);
    // A bound that fails to parse leaves nothing on the OpenSSL error queue.
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(TimeText, WritesAnInstantAsTheValidityBoundsAreWritten)
{
    const PrivateKey key = test::ec_key();
    const Certificate cert = test::make_certificate(key, {.subject_cn = "x", .not_before = from, .not_after = until});
    // The sub-second part is dropped, so 999 ms past the start still prints ":07", and the day is
    // padded to two characters.
    EXPECT_EQ(time_text(at(from) + std::chrono::milliseconds(999)), "Mar  5 09:08:07 2027 GMT");
    EXPECT_EQ(time_text(at(from)), not_before_text(cert));
    EXPECT_EQ(time_text(at(until)), not_after_text(cert));
}

} // namespace
} // namespace vellum::core::crypto
