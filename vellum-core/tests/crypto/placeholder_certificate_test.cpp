// The placeholder certificate a pending keystore holds until eHealth delivers the real one.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include "crypto/certificate.h"
#include "crypto/keys.h"
#include "crypto/openssl_ptr.h"

namespace vellum::core::crypto {
namespace {

std::string name_text(const X509_NAME* name)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

TEST(PlaceholderCertificate, FieldsForBothKeyKinds)
{
    struct Case {
        const char* name;
        bool ec;
        int signature_nid;
    };
    const Case cases[] = {
        {"RSA 2048", false, NID_sha256WithRSAEncryption},
        {"EC P-384", true, NID_ecdsa_with_SHA256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = c.ec ? generate_ec_p384() : generate_rsa_2048();
        ASSERT_TRUE(key);
        std::time_t before = std::time(nullptr) - 1;
        const auto certificate = placeholder_certificate(*key);
        std::time_t after = std::time(nullptr) + 1;
        ASSERT_TRUE(certificate) << certificate.error().message();
        X509* x = certificate->get();

        EXPECT_EQ(X509_get_version(x), 2);
        EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 123);
        EXPECT_EQ(name_text(X509_get_subject_name(x)), "CN=dummy subject");
        EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);

        // Validity starts when the certificate is built and lasts exactly 365 days.
        EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(x), &before), 1);
        EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(x), &after), -1);
        int days = 0;
        int seconds = 0;
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
        EXPECT_EQ(days, 365);
        EXPECT_EQ(seconds, 0);

        // One extension: a critical key usage with digitalSignature alone.
        ASSERT_EQ(X509_get_ext_count(x), 1);
        X509_EXTENSION* ext = X509_get_ext(x, 0);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_key_usage);
        EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
        EXPECT_EQ(X509_get_key_usage(x), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));

        // Carries the key's own public key and is signed by it with SHA-256.
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x), key->get()), 1);
        EXPECT_EQ(X509_get_signature_nid(x), c.signature_nid);
        EXPECT_EQ(X509_verify(x, key->get()), 1);
    }
}

} // namespace
} // namespace vellum::core::crypto
