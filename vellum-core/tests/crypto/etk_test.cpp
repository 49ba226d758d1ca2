/*
 * Covers the ETK helpers in order. der_header and der_next read single DER elements.
 * etk_token_content extracts the certificate bytes carried inside a CMS SignedData token, using
 * tokens from the openssl CLI and tokens assembled here with tlv and cat. reissue_certificate
 * builds a certificate for the ETK key from an authentication certificate, and reissued_from
 * recognises such a certificate again. detail::signature_digest reads the digest out of a
 * certificate's signature algorithm. Several tests shell out to the openssl CLI, either to make
 * input or as an independent reading of the output.
 */
#include <gtest/gtest.h>

#include "crypto/etk.h"
#include "crypto/x509_detail.h"
#include "test_support.h"

namespace vellum::core::crypto {
namespace {

using Serial = std::array<std::uint8_t, 16>;

// der_header splits one element into its content and the bytes after it. Lengths of up to four
// length bytes are accepted even with leading zeros. Five length bytes, the indefinite form 0x80,
// and any length running past the input are refused. High tag numbers are followed through their
// continuation bytes: in 0xBF 0x87 0x68, the tag ends at 0x68, so the length is 1, the content is
// 0xCC, and one byte remains.
TEST(DerHeader, Table)
{
    struct Case {
        const char* name;
        Bytes range;
        std::optional<Bytes> content;
        std::size_t rest = 0;
    };
    const Case cases[] = {
        {"short form", {0x04, 0x02, 0xAA, 0xBB, 0xCC}, Bytes{0xAA, 0xBB}, 1},
        {"empty content", {0x05, 0x00}, Bytes{}, 0},
        {"one length byte", {0x04, 0x81, 0x01, 0xAA}, Bytes{0xAA}, 0},
        {"four length bytes, leading zeros", {0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA, 0xBB}, Bytes{0xAA}, 1},
        {"five length bytes", {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA}, std::nullopt},
        {"indefinite length", {0x30, 0x80, 0x04, 0x01, 0xAA, 0x00, 0x00}, std::nullopt},
        {"content past the end", {0x04, 0x03, 0xAA, 0xBB}, std::nullopt},
        {"length bytes past the end", {0x04, 0x82, 0x01}, std::nullopt},
        {"huge length", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, std::nullopt},
        {"high tag number", {0x1F, 0x81, 0x01, 0x02, 0xAA, 0xBB}, Bytes{0xAA, 0xBB}, 0},
        {"context high tag", {0xBF, 0x87, 0x68, 0x01, 0xCC, 0xDD}, Bytes{0xCC}, 1},
        {"high tag running to the end", {0x1F, 0x81, 0x82}, std::nullopt},
        {"high tag, no length", {0x1F, 0x81, 0x01}, std::nullopt},
        {"one byte", {0x04}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto header = der_header(c.range);
        ASSERT_EQ(header.has_value(), c.content.has_value());
        if (header) {
            EXPECT_EQ(Bytes(header->content.begin(), header->content.end()), *c.content);
            EXPECT_EQ(header->rest.size(), c.rest);
        }
    }
}

// The input holds 02 01 05, then 04 00, then 30 05 01, where the last element claims five content
// bytes but only one follows. The first two calls advance the cursor. The third fails and must
// leave all 3 bytes in place, so a caller can report or retry from the failing element.
TEST(DerNext, WalksElementsAndStaysOnFailure)
{
    const Bytes bytes{0x02, 0x01, 0x05, 0x04, 0x00, 0x30, 0x05, 0x01};
    std::span<const std::uint8_t> cursor(bytes);
    auto first = der_next(cursor);
    ASSERT_TRUE(first);
    EXPECT_EQ(Bytes(first->whole.begin(), first->whole.end()), (Bytes{0x02, 0x01, 0x05}));
    EXPECT_EQ(Bytes(first->content.begin(), first->content.end()), Bytes{0x05});
    auto second = der_next(cursor);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->content.empty());
    EXPECT_EQ(cursor.size(), 3U);
    EXPECT_FALSE(der_next(cursor));
    EXPECT_EQ(cursor.size(), 3U);
    std::span<const std::uint8_t> empty;
    EXPECT_FALSE(der_next(empty));
}

// DER helpers to assemble tokens by hand.
Bytes tlv(std::uint8_t tag, const Bytes& content)
{
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes oid_signed_data = tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02});
const Bytes oid_data = tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01});

// Builds ContentInfo { contentType, [0] { SignedData { INTEGER 1, empty SET, SEQUENCE { oid_data,
// [0] eContent }, empty SET } } }. The eContent is passed in already encoded. The SignedData tag
// and the contentType element can be swapped so tests can check which parts the parser ignores.
Bytes token_with(const Bytes& econtent_octets, std::uint8_t signed_data_tag = 0x30,
                 const Bytes& content_type = oid_signed_data)
{
    const Bytes encap = tlv(0x30, cat({oid_data, tlv(0xA0, econtent_octets)}));
    const Bytes signed_data = tlv(signed_data_tag, cat({tlv(0x02, {0x01}), tlv(0x31, {}), encap, tlv(0x31, {})}));
    return tlv(0x30, cat({content_type, tlv(0xA0, signed_data)}));
}

// Here the openssl CLI wraps a certificate's DER in a real attached SignedData, so the parser is
// checked against tokens it did not build itself.
TEST(EtkTokenContent, OpensslSignedDataGivesTheCertificate)
{
    test::TempDir dir;
    const PrivateKey key = test::rsa_key();
    const Certificate cert = test::make_certificate(key, {.subject_cn = "ETK"});
    const Bytes der = *certificate_der(cert);
    test::write_file(dir.file("etk.der"), der);
    test::write_text(dir.file("signer.pem"), test::certificate_pem(cert));
    test::write_text(dir.file("key.pem"), test::key_pem(key));
    auto r = test::run("openssl cms -sign -nodetach -binary -outform DER -in " + dir.file("etk.der").string() +
                       " -signer " + dir.file("signer.pem").string() + " -inkey " + dir.file("key.pem").string() +
                       " -out " + dir.file("token.der").string());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto content = etk_token_content(test::read_file(dir.file("token.der")));
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, der);
}

// primitive is 45 bytes with a one-byte outer length at index 1. Overwriting that byte with 0x80
// makes the length indefinite. five_length_bytes re-encodes the same 43-byte length as 0x85 and
// five bytes, so only the length form differs. The table shows the parser skips bytes after the
// ContentInfo. It does not check the SignedData tag or contentType's tag. It joins constructed
// OCTET STRING segments. Every failure returns one protocol message.
TEST(EtkTokenContent, Table)
{
    const Bytes payload{0xDE, 0xAD, 0xBE, 0xEF};
    const Bytes primitive = token_with(tlv(0x04, payload));
    Bytes trailing = primitive;
    trailing.insert(trailing.end(), {0x00, 0x01, 0x02});
    Bytes indefinite = primitive;
    indefinite[1] = 0x80;
    Bytes five_length_bytes{0x30, 0x85, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(primitive.size() - 2)};
    five_length_bytes.insert(five_length_bytes.end(), primitive.begin() + 2, primitive.end());
    struct Case {
        const char* name;
        Bytes token;
        std::optional<Bytes> content;
    };
    const Case cases[] = {
        {"primitive eContent", primitive, payload},
        {"extra bytes after the ContentInfo", trailing, payload},
        {"constructed, two segments", token_with(tlv(0x24, cat({tlv(0x04, {0xDE, 0xAD}), tlv(0x04, {0xBE, 0xEF})}))),
         payload},
        {"constructed, no segment", token_with(tlv(0x24, {})), std::nullopt},
        {"constructed, empty segments", token_with(tlv(0x24, cat({tlv(0x04, {}), tlv(0x04, {})}))), std::nullopt},
        {"SET in place of SignedData's SEQUENCE", token_with(tlv(0x04, payload), 0x31), payload},
        {"high tag number as contentType", token_with(tlv(0x04, payload), 0x30, Bytes{0x1F, 0x81, 0x01, 0x01, 0x00}),
         payload},
        {"indefinite length", indefinite, std::nullopt},
        {"five length bytes", five_length_bytes, std::nullopt},
        {"single byte", {0x30}, std::nullopt},
        {"empty", {}, std::nullopt},
        {"no content wrapper", tlv(0x30, oid_signed_data), std::nullopt},
        {"SignedData without encapContentInfo", tlv(0x30, cat({oid_signed_data, tlv(0xA0, tlv(0x30, tlv(0x02, {1})))})),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto content = etk_token_content(c.token);
        if (c.content) {
            ASSERT_TRUE(content) << content.error().message();
            EXPECT_EQ(*content, *c.content);
        } else {
            ASSERT_FALSE(content);
            EXPECT_EQ(content.error().kind(), CoreErrorKind::protocol);
            EXPECT_EQ(content.error().message(), "protocol error: malformed ETK token (CMS SignedData expected)");
        }
    }
}

// Renders the certificate with the openssl CLI so tests can check its reading of the fields,
// independent of this library.
std::string x509_text(const Certificate& cert)
{
    test::TempDir dir;
    test::write_text(dir.file("c.pem"), test::certificate_pem(cert));
    return test::run("openssl x509 -noout -text -in " + dir.file("c.pem").string()).output;
}

// A serial with only the last byte set must read back as INTEGER 1. The issuer and the subject are
// both the template's subject, and the validity is copied from the template. The public key is the
// ETK key, the signature is by the authentication key, and exactly one extension is present: key
// usage for key and data encipherment.
TEST(ReissueCertificate, FieldsComeFromTheTemplateSubjectAndSerial)
{
    const PrivateKey ca_key = test::rsa_key();
    const Certificate ca = test::make_certificate(ca_key, {.subject_cn = "Some CA"});
    const PrivateKey auth_key = test::rsa_key();
    const Certificate issued = test::make_certificate(
        auth_key, {.subject_cn = "SSIN=123", .days = 1000, .issuer = ca.get(), .issuer_key = ca_key.get()});
    const PrivateKey etk_key = test::rsa_key();

    Serial serial{};
    serial[15] = 1;
    auto cert = reissue_certificate(serial, etk_key, auth_key, issued);
    ASSERT_TRUE(cert) << cert.error().message();
    const X509* x = cert->get();
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(issued.get())), 0);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_subject_name(issued.get())), 0);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(x), X509_get0_notBefore(issued.get())), 0);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x), X509_get0_notAfter(issued.get())), 0);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x), etk_key.get()), 1);
    EXPECT_EQ(X509_verify(const_cast<X509*>(x), auth_key.get()), 1);
    ASSERT_EQ(X509_get_ext_count(x), 1);
    EXPECT_EQ(X509_get_extension_flags(const_cast<X509*>(x)) & EXFLAG_KUSAGE,
              static_cast<std::uint32_t>(EXFLAG_KUSAGE));
    EXPECT_EQ(X509_get_key_usage(const_cast<X509*>(x)),
              static_cast<std::uint32_t>(KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT));

    const std::string text = x509_text(*cert);
    EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Key Encipherment, Data Encipherment\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);

    // A serial whose first byte is 0x80 would read as negative in DER. The certificate must
    // instead hold it as a 17-byte INTEGER starting 02 11 00 80, and openssl must print it without
    // "(Negative)".
    Serial high{};
    high[0] = 0x80;
    high[15] = 0x01;
    auto positive = reissue_certificate(high, etk_key, auth_key, issued);
    ASSERT_TRUE(positive);
    const std::string positive_text = x509_text(*positive);
    EXPECT_NE(positive_text.find("80:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01"), std::string::npos)
        << positive_text;
    EXPECT_EQ(positive_text.find("(Negative)"), std::string::npos);
    // DER: INTEGER of 17 bytes with a leading zero.
    const Bytes der = *certificate_der(*positive);
    const Bytes expected_integer{0x02, 0x11, 0x00, 0x80};
    EXPECT_NE(std::search(der.begin(), der.end(), expected_integer.begin(), expected_integer.end()), der.end());
}

// The template is signed with SHA-384, so both reissued certificates must use SHA-384, paired with
// whichever algorithm the signing key has.
TEST(ReissueCertificate, TemplateDigestDecidesWhateverTheKey)
{
    const PrivateKey ec = test::ec_key();
    const Certificate ec384 = test::make_certificate(ec, {.subject_cn = "ec", .digest = EVP_sha384()});
    const PrivateKey rsa = test::rsa_key();
    const PrivateKey etk_key = test::rsa_key();
    Serial serial{};
    serial[0] = 1;
    auto by_rsa = reissue_certificate(serial, etk_key, rsa, ec384);
    ASSERT_TRUE(by_rsa);
    EXPECT_EQ(X509_get_signature_nid(by_rsa->get()), NID_sha384WithRSAEncryption);
    auto by_ec = reissue_certificate(serial, etk_key, ec, ec384);
    ASSERT_TRUE(by_ec);
    EXPECT_EQ(X509_get_signature_nid(by_ec->get()), NID_ecdsa_with_SHA384);
}

// Whether an ETK key kept on disk belongs to the keystore it lies beside.
TEST(ReissuedFrom, OnlyTheTemplatesSubjectSignedWithItsKey)
{
    // renewed shares the subject but not the key; colleague shares the key but not the subject.
    // by_other copies the right subject but is signed by the wrong key. Each of these must be
    // rejected.
    const PrivateKey auth_key = test::rsa_key();
    const Certificate issued = test::make_certificate(auth_key, {.subject_cn = "SSIN=123"});
    const PrivateKey renewed_key = test::rsa_key();
    const Certificate renewed = test::make_certificate(renewed_key, {.subject_cn = "SSIN=123"});
    const Certificate colleague = test::make_certificate(auth_key, {.subject_cn = "SSIN=456"});
    const PrivateKey etk_key = test::rsa_key();
    Serial serial{};
    serial[0] = 1;
    auto cert = reissue_certificate(serial, etk_key, auth_key, issued);
    ASSERT_TRUE(cert);
    EXPECT_TRUE(reissued_from(*cert, issued));
    // The same subject under another key (a renewal), or the same key under another subject.
    EXPECT_FALSE(reissued_from(*cert, renewed));
    EXPECT_FALSE(reissued_from(*cert, colleague));
    auto by_other = reissue_certificate(serial, etk_key, renewed_key, issued);
    ASSERT_TRUE(by_other);
    EXPECT_FALSE(reissued_from(*by_other, issued));
}

TEST(SignatureDigest, FromTheSignatureAlgorithm)
{
    const PrivateKey rsa = test::rsa_key();
    const PrivateKey ec = test::ec_key();
    test::TempDir dir;
    // A certificate with RSASSA-PSS signature padding is generated with the CLI, and the NID check
    // below makes sure the table really holds a PSS case.
    auto r = test::run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir.file("k.pem").string() +
                       " -subj /CN=pss -days 1 -sha384 -sigopt rsa_padding_mode:pss -outform DER -out " +
                       dir.file("pss.der").string());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto pss = certificate_from_der(test::read_file(dir.file("pss.der")));
    ASSERT_TRUE(pss);
    ASSERT_EQ(X509_get_signature_nid(pss->get()), NID_rsassaPss);
    struct Case {
        const char* name;
        Certificate cert;
        int digest;
    };
    // The expected digest is the NID of the message digest alone, whatever the key type; the PSS
    // row pins SHA-256.
    const Case cases[] = {
        {"sha256WithRSAEncryption", test::make_certificate(rsa, {.subject_cn = "a"}), NID_sha256},
        {"sha384WithRSAEncryption", test::make_certificate(rsa, {.subject_cn = "a", .digest = EVP_sha384()}),
         NID_sha384},
        {"ecdsa-with-SHA384", test::make_certificate(ec, {.subject_cn = "a", .digest = EVP_sha384()}), NID_sha384},
        {"sha1WithRSAEncryption", test::make_certificate(rsa, {.subject_cn = "a", .digest = EVP_sha1()}), NID_sha1},
        {"RSASSA-PSS", *pss, NID_sha256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EVP_MD_get_type(detail::signature_digest(c.cert.get())), c.digest);
    }
}

} // namespace
} // namespace vellum::core::crypto
