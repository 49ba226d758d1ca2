/*
 * Builds certificate signing requests and checks them with the openssl command-line tool. The DER
 * is written to a temporary file, and the tool verifies the request's signature, prints its
 * subject in RFC 2253 form, and dumps the ASN.1, whose string-type tags are counted. The checks
 * cover RSA and EC keys, the order of subject attributes, the application identifier and whether
 * each value is written as a PrintableString or a UTF8String.
 */
#include <gtest/gtest.h>

#include "crypto/csr.h"
#include "test_support.h"

namespace vellum::core::crypto {
namespace {

struct Inspected {
    test::CommandResult verify; // openssl req -verify -subject
    test::CommandResult asn1;   // openssl asn1parse
};

// Writes the DER into a fresh temporary directory, then runs both commands on the same file.
Inspected inspect_csr(const Bytes& der)
{
    test::TempDir dir;
    const auto path = dir.file("req.der");
    test::write_file(path, der);
    return {test::run("openssl req -inform DER -in " + path.string() + " -verify -noout -subject -nameopt RFC2253"),
            test::run("openssl asn1parse -inform DER -in " + path.string())};
}

// Restarting at pos + 1 lets matches overlap: "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

TEST(BuildCsr, FirstExampleVerifiesWithItsSubjectAllPrintable)
{
    auto subject = csr_subject_from_dn("CN=SSIN=123,OU=eHealth-platform Belgium,OU=NURSE,OU=SSIN=123,O=Org,C=BE");
    ASSERT_TRUE(subject);
    // The same subject is built and verified once with an RSA 2048 key and once with an EC P-384
    // key.
    for (bool ec : {false, true}) {
        SCOPED_TRACE(ec ? "EC" : "RSA");
        auto key = ec ? generate_ec_p384() : generate_rsa_2048();
        ASSERT_TRUE(key);
        auto der = build_csr(*subject, *key);
        ASSERT_TRUE(der) << der.error().message();
        const Inspected seen = inspect_csr(*der);
        ASSERT_EQ(seen.verify.exit_code, 0) << seen.verify.output;
        EXPECT_NE(seen.verify.output.find("verify OK"), std::string::npos) << seen.verify.output;
        EXPECT_NE(seen.verify.output.find(
                      "subject=CN=SSIN=123,OU=eHealth-platform Belgium,OU=NURSE,OU=SSIN=123,O=Org,C=BE"),
                  std::string::npos)
            << seen.verify.output;
        // All six attribute values fit the PrintableString set, so none is written as UTF8String.
        EXPECT_EQ(count(seen.asn1.output, "PRINTABLESTRING"), 6U) << seen.asn1.output;
        EXPECT_EQ(count(seen.asn1.output, "UTF8STRING"), 0U);
        // The signature uses SHA-256 with either key kind.
        EXPECT_NE(seen.asn1.output.find(ec ? "ecdsa-with-SHA256" : "sha256WithRSAEncryption"), std::string::npos);
        // Version 0 and an empty attribute set: nothing else in the request.
        EXPECT_NE(seen.asn1.output.find("cont [ 0 ]"), std::string::npos);
        EXPECT_EQ(count(seen.asn1.output, "extensionRequest"), 0U);
    }
}

// The identifier joins the CN after ", " and adds an OU after the SSIN one, and openssl prints
// that comma escaped.
TEST(BuildCsr, ApplicationIdentifierGoesAfterOAndIntoTheCn)
{
    auto subject = csr_subject_from_dn(
        "CN=\"SSIN=123, TOOL\",OU=eHealth-platform Belgium,OU=NURSE,OU=SSIN=123,OU=TOOL,O=Org,C=BE");
    ASSERT_TRUE(subject);
    auto der = build_csr(*subject, test::rsa_key());
    ASSERT_TRUE(der);
    const Inspected seen = inspect_csr(*der);
    ASSERT_EQ(seen.verify.exit_code, 0) << seen.verify.output;
    EXPECT_NE(seen.verify.output.find(
                  "subject=CN=SSIN=123\\, TOOL,OU=eHealth-platform Belgium,OU=NURSE,OU=SSIN=123,OU=TOOL,O=Org,C=BE"),
              std::string::npos)
        << seen.verify.output;
}

// The last field, only a space, adds no OU and nothing to the CN.
TEST(BuildCsr, BlankApplicationIdentifierAddsNothing)
{
    CsrSubject subject{"SSIN=1", "Org", "BE", "eHealth-platform Belgium", "Q", "SSIN=1", " "};
    auto der = build_csr(subject, test::rsa_key());
    ASSERT_TRUE(der);
    const Inspected seen = inspect_csr(*der);
    EXPECT_NE(seen.verify.output.find("subject=CN=SSIN=1,OU=eHealth-platform Belgium,OU=Q,OU=SSIN=1,O=Org,C=BE"),
              std::string::npos)
        << seen.verify.output;
}

// "Société", "a@b" and "B_E" fall outside PrintableString and become UTF8String, while the other
// three values stay PrintableString.
TEST(BuildCsr, NonPrintableValuesAreUtf8Strings)
{
    CsrSubject subject{"x", "Soci\u00E9t\u00E9", "BE", "eHealth-platform Belgium", "a@b", "SSIN=1", std::nullopt};
    subject.c = "B_E";
    auto der = build_csr(subject, test::rsa_key());
    ASSERT_TRUE(der);
    const Inspected seen = inspect_csr(*der);
    ASSERT_EQ(seen.verify.exit_code, 0) << seen.verify.output;
    EXPECT_EQ(count(seen.asn1.output, "UTF8STRING"), 3U) << seen.asn1.output;
    EXPECT_EQ(count(seen.asn1.output, "PRINTABLESTRING"), 3U);
}

// The set is letters, digits, space and ' ( ) + , - . / : = ?, and an empty value counts as
// printable.
TEST(PrintableString, CharacterSet)
{
    EXPECT_TRUE(is_printable_string(""));
    EXPECT_TRUE(is_printable_string("Az09 '()+,-./:=?"));
    for (const char* s : {"a@b", "a_b", "\u00E9", "a*b", "a\"b", "a;b", "a&b", "a\tb"}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(is_printable_string(s));
    }
}

} // namespace
} // namespace vellum::core::crypto
