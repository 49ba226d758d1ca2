/*
 * Checks key material helpers. ensure_providers must tolerate concurrent calls and leave both the
 * default and legacy OpenSSL providers usable. The generated keys must be P-384 EC and 2048-bit
 * RSA with exponent 65537. certificate_is_ec must tell key types apart and refuse input that is
 * not a certificate. compute_public_key_identifier must agree with OpenSSL's own
 * subjectKeyIdentifier and give the same result for a key and for its certificate. hex_upper must
 * produce the hex form the comparisons rely on.
 */
#include <gtest/gtest.h>

#include <thread>

#include <openssl/core_names.h>
#include <openssl/provider.h>

#include "crypto/keys.h"
#include "crypto/x509_detail.h"
#include "test_support.h"

namespace vellum::core::crypto {
namespace {

TEST(Providers, LoadOnceAndMakeLegacyAlgorithmsAvailable)
{
    // Four threads race on the first call to ensure_providers; a further call from this thread
    // must then be harmless too.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] { ensure_providers(); });
    for (auto& t : threads)
        t.join();
    ensure_providers();
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 1);
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
    // Fetching RC2-40-CBC succeeds only when the legacy provider is loaded, so this shows legacy
    // algorithms are actually usable.
    EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
    EXPECT_NE(rc2, nullptr);
    EVP_CIPHER_free(rc2);
}

TEST(GenerateKey, EcIsNamedP384AndRsaIs2048WithF4)
{
    auto ec = generate_ec_p384();
    ASSERT_TRUE(ec) << ec.error().message();
    EXPECT_EQ(EVP_PKEY_get_base_id(ec->get()), EVP_PKEY_EC);
    char group[64] = {};
    ASSERT_EQ(EVP_PKEY_get_group_name(ec->get(), group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "secp384r1");

    auto rsa = generate_rsa_2048();
    ASSERT_TRUE(rsa) << rsa.error().message();
    EXPECT_EQ(EVP_PKEY_get_base_id(rsa->get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(rsa->get()), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(rsa->get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537U);
    BN_free(e);
}

TEST(CertificateIsEc, TellsKeyTypesAndRefusesGarbage)
{
    const auto rsa_cert = test::make_certificate(test::rsa_key(), {.subject_cn = "rsa"});
    const auto ec_cert = test::make_certificate(test::ec_key(), {.subject_cn = "ec"});
    auto rsa_is_ec = certificate_is_ec(*certificate_der(rsa_cert));
    auto ec_is_ec = certificate_is_ec(*certificate_der(ec_cert));
    ASSERT_TRUE(rsa_is_ec && ec_is_ec);
    EXPECT_FALSE(*rsa_is_ec);
    EXPECT_TRUE(*ec_is_ec);

    // A SEQUENCE holding one INTEGER is valid DER but not a certificate, so it must fail as a
    // crypto error. Empty input must fail as well.
    const Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x01};
    auto bad = certificate_is_ec(garbage);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), CoreErrorKind::crypto);
    EXPECT_FALSE(certificate_is_ec(Bytes{}));
}

// OpenSSL's own subjectKeyIdentifier=hash is RFC 5280 method (1): an independent reference.
TEST(PublicKeyIdentifier, EqualsSha1OfTheKeyBitsAsOpensslComputesIt)
{
    test::TempDir dir;
    for (const char* alg : {"rsa:2048", "ec -pkeyopt ec_paramgen_curve:P-384"}) {
        SCOPED_TRACE(alg);
        const auto pem = dir.file("c.pem");
        // The chained shell command prints the extension last. Its first output line is a heading,
        // and the next holds the hex identifier as colon-separated pairs, possibly indented.
        // Dropping the heading, colons, spaces and newlines leaves the upper-case hex that
        // hex_upper produces.
        auto r = test::run(std::string("openssl req -x509 -newkey ") + alg + " -nodes -keyout " +
                           dir.file("k.pem").string() +
                           " -subj /CN=ski -days 2 -addext subjectKeyIdentifier=hash -out " + pem.string() +
                           " && openssl x509 -in " + pem.string() + " -outform DER -out " + dir.file("c.der").string() +
                           " && openssl x509 -in " + pem.string() + " -noout -ext subjectKeyIdentifier");
        ASSERT_EQ(r.exit_code, 0) << r.output;
        std::string ski = r.output.substr(r.output.find('\n') + 1);
        std::erase_if(ski, [](char c) { return c == ':' || c == ' ' || c == '\n'; });

        auto cert = certificate_from_der(test::read_file(dir.file("c.der")));
        ASSERT_TRUE(cert);
        auto id = compute_public_key_identifier(*cert);
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_EQ(hex_upper(*id), ski);

        // Not the digest of the whole SubjectPublicKeyInfo.
        auto spki = detail::public_key_der(X509_get0_pubkey(cert->get()));
        ASSERT_TRUE(spki);
        EXPECT_NE(hex_upper(test::sha1(*spki)), ski);
    }
}

// A request is named by its key before any certificate of that key exists.
TEST(PublicKeyIdentifier, OfAKeyIsThatOfItsCertificates)
{
    // Covers both key types. A default-constructed PrivateKey holds no key and must give a crypto
    // error, not an identifier.
    for (const auto& key : {test::rsa_key(), test::ec_key()}) {
        const auto cert = test::make_certificate(key, test::CertSpec{"k"});
        const auto of_key = compute_public_key_identifier(key);
        ASSERT_TRUE(of_key) << of_key.error().message();
        EXPECT_EQ(*of_key, *compute_public_key_identifier(cert));
    }
    const auto none = compute_public_key_identifier(PrivateKey());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), CoreErrorKind::crypto);
}

TEST(HexUpper, TwoUpperCaseDigitsPerByte)
{
    EXPECT_EQ(hex_upper(Bytes{0x00, 0x0a, 0xff, 0x5C}), "000AFF5C");
    EXPECT_EQ(hex_upper(Bytes{}), "");
}

} // namespace
} // namespace vellum::core::crypto
