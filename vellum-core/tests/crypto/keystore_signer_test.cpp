/*
 * Checks KeystoreSigner, which signs with a key and certificate and exposes the certificate chain.
 * EC keys must produce raw fixed-width r||s signatures with ECDSA-SHA384. RSA keys must produce
 * PKCS#1 SHA-256 signatures. Signatures are checked with OpenSSL's verifier after converting raw
 * EC values back to DER with fixed_to_der. ecdsa_der_to_fixed, the reverse conversion, is tested
 * for padding and for refusing oversized integers.
 */
#include <gtest/gtest.h>

#include "crypto/keystore_signer.h"
#include "test_support.h"

namespace vellum::core::crypto {
namespace {

bool verify(const PrivateKey& key, const EVP_MD* md, const Bytes& data, const Bytes& der_signature)
{
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(), data.data(), data.size()) == 1;
}

// r||s back to a DER ECDSA-Sig-Value.
Bytes fixed_to_der(const Bytes& fixed)
{
    // Assumes an even length with r in the first half and s in the second, each as a big-endian
    // unsigned integer; 96 bytes give two 48-byte halves.
    const std::size_t half = fixed.size() / 2;
    EcdsaSigPtr sig(ECDSA_SIG_new());
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(fixed.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(fixed.data() + half, static_cast<int>(half), nullptr));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

TEST(KeystoreSigner, EcSignsSha384AsFixedWidthRAndS)
{
    const PrivateKey key = test::ec_key();
    const Certificate cert = test::make_certificate(key, {.subject_cn = "ec"});
    KeystoreSigner signer({}, key, cert);
    EXPECT_TRUE(signer.is_ec());
    EXPECT_EQ(signer.signature_method(), signature_method_ecdsa_sha384);

    const Bytes data{'<', 'S', 'i', 'g', 'n', 'e', 'd', 'I', 'n', 'f', 'o', '/', '>'};
    // Sign until r has fewer significant bytes than the field (one chance in 256 each time).
    bool short_r_seen = false;
    // A P-384 signature is 2 x 48 = 96 bytes. A zero first byte means r was shorter than the field
    // and had to be left-padded. The chance of missing that in all 3000 tries is about
    // (255/256)^3000, roughly 1 in 120,000.
    for (int i = 0; i < 3000 && !short_r_seen; ++i) {
        auto sig = signer.sign(data);
        ASSERT_TRUE(sig) << sig.error().message();
        ASSERT_EQ(sig->size(), 96U);
        ASSERT_TRUE(verify(key, EVP_sha384(), data, fixed_to_der(*sig)));
        short_r_seen = (*sig)[0] == 0;
    }
    EXPECT_TRUE(short_r_seen);
}

TEST(KeystoreSigner, RsaSignsPkcs1Sha256)
{
    const PrivateKey key = test::rsa_key();
    const Certificate cert = test::make_certificate(key, {.subject_cn = "rsa"});
    KeystoreSigner signer({}, key, cert);
    EXPECT_FALSE(signer.is_ec());
    EXPECT_EQ(signer.signature_method(), signature_method_rsa_sha256);
    const Bytes data{1, 2, 3};
    auto sig = signer.sign(data);
    ASSERT_TRUE(sig);
    // A 2048-bit RSA key always gives a 256-byte signature, which is already the form
    // EVP_DigestVerify takes.
    EXPECT_EQ(sig->size(), 256U);
    EXPECT_TRUE(verify(key, EVP_sha256(), data, *sig));
}

TEST(KeystoreSigner, ChainIsCertificateThenChainInOrder)
{
    const PrivateKey root_key = test::rsa_key();
    const Certificate root = test::make_certificate(root_key, {.subject_cn = "root", .ca = true});
    const PrivateKey ca_key = test::rsa_key();
    const Certificate ca = test::make_certificate(
        ca_key, {.subject_cn = "ca", .issuer = root.get(), .issuer_key = root_key.get(), .ca = true});
    const PrivateKey key = test::rsa_key();
    const Certificate leaf =
        test::make_certificate(key, {.subject_cn = "leaf", .issuer = ca.get(), .issuer_key = ca_key.get()});
    // The first constructor argument is the extra chain. certificate_chain must put the signer's
    // own certificate first and then keep the chain's order, so leaf, ca, root.
    KeystoreSigner signer({ca, root}, key, leaf);
    auto chain = signer.certificate_chain();
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->size(), 3U);
    EXPECT_EQ((*chain)[0], *certificate_der(leaf));
    EXPECT_EQ((*chain)[1], *certificate_der(ca));
    EXPECT_EQ((*chain)[2], *certificate_der(root));
}

TEST(EcdsaDerToFixed, RefusesIntegersLongerThanTheField)
{
    EcdsaSigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_new();
    // Setting bit 391 makes r exactly 49 bytes long, one more than a P-384 field element.
    BN_set_bit(r, 8 * 49 - 1); // 49 bytes
    ECDSA_SIG_set0(sig.get(), r, BN_value_one() ? BN_dup(BN_value_one()) : nullptr);
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    const Bytes bytes(der, der + len);
    OPENSSL_free(der);
    // Width 48 cannot hold r, so this must fail as a crypto error. Width 49 fits: the result is 98
    // bytes, s = 1 sits in the last byte, and byte 49, the first byte of the s half, is zero
    // padding.
    auto fixed = ecdsa_der_to_fixed(bytes, 48);
    ASSERT_FALSE(fixed);
    EXPECT_EQ(fixed.error().kind(), CoreErrorKind::crypto);
    auto padded = ecdsa_der_to_fixed(bytes, 49);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->size(), 98U);
    EXPECT_EQ((*padded)[97], 1);
    EXPECT_EQ((*padded)[49], 0);
}

} // namespace
} // namespace vellum::core::crypto
