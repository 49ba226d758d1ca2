/*
 * Checks check_etk_challenge, which turns an ETK registration challenge back into its 16-byte
 * serial. The tests build challenges themselves, with OpenSSL directly, as PKCS#1 v1.5 RSA
 * ciphertext followed by the SHA-256 of the plaintext. Bad lengths and digest mismatches must come
 * back as protocol errors. Decryption failures and non-RSA keys must come back as crypto errors
 * carrying OpenSSL's own error text.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "crypto/etk.h"
#include "crypto/openssl_ptr.h"

namespace vellum::core::crypto {
namespace {

using crypto::Bytes;

// Generated once on first use and shared by every test in the process, since RSA key generation is
// slow; the dereference assumes generation succeeds.
const crypto::PrivateKey& etk_key()
{
    static const crypto::PrivateKey key = *crypto::generate_rsa_2048();
    return key;
}

Bytes random_bytes(std::size_t n)
{
    Bytes out(n);
    // RAND_bytes is called only for a nonzero count, so an empty request costs no call and no
    // check.
    if (n > 0) {
        EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
    }
    return out;
}

Bytes rsa_encrypt(const crypto::PrivateKey& key, const Bytes& plain)
{
    // The first EVP_PKEY_encrypt with a null output buffer only reports the maximum size; the
    // second call encrypts and may shrink size, hence the resize.
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::size_t size = 0;
    EXPECT_TRUE(ctx && EVP_PKEY_encrypt_init(ctx.get()) > 0 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data(), plain.size()) > 0);
    Bytes out(size);
    EXPECT_GT(EVP_PKEY_encrypt(ctx.get(), out.data(), &size, plain.data(), plain.size()), 0);
    out.resize(size);
    return out;
}

Bytes sha256(const Bytes& data)
{
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

// The challenge as the ETK registration authority builds it: RSA-PKCS#1 v1.5 of the
// plaintext under the key, then the SHA-256 of the plaintext.
Bytes challenge_for(const crypto::PrivateKey& key, const Bytes& plain)
{
    Bytes c = rsa_encrypt(key, plain);
    const Bytes d = sha256(plain);
    c.insert(c.end(), d.begin(), d.end());
    return c;
}

TEST(CheckEtkChallenge, ASoundChallengeGivesTheSerial)
{
    Bytes serial = random_bytes(16);
    // Forcing the first byte to zero checks that the serial keeps its full 16 bytes and is not
    // handled as a number that drops leading zeros.
    serial[0] = 0x00; // leading zero bytes stay in the serial
    auto got = check_etk_challenge(etk_key(), challenge_for(etk_key(), serial));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Bytes(got->begin(), got->end()), serial);
}

TEST(CheckEtkChallenge, RefusedChallenges)
{
    const Bytes serial = random_bytes(16);
    const auto other_key = *crypto::generate_rsa_2048();
    Bytes wrong_digest = challenge_for(etk_key(), serial);
    // The last byte belongs to the appended SHA-256, so only the check value is wrong and
    // decryption still succeeds.
    wrong_digest.back() ^= 0x01;
    Bytes broken_cipher = challenge_for(etk_key(), serial);
    // Byte 5 lies inside the 256-byte RSA ciphertext of a 2048-bit key, so the padding check fails
    // at decryption.
    broken_cipher[5] ^= 0x80;

    struct Case {
        const char* name;
        Bytes challenge;
        CoreErrorKind kind;
        std::string message; // whole text, or its beginning when it ends with ": "
    };
    // Lengths up to 32 bytes cannot hold more than the digest and are refused before any RSA work.
    // At 33 bytes the length check passes, so the random bytes reach decryption and fail there as
    // a crypto error.
    const Case cases[] = {
        {"empty", {}, CoreErrorKind::protocol, "protocol error: ETK challenge too short (0 bytes)"},
        {"too_short: 32 bytes", random_bytes(32), CoreErrorKind::protocol,
         "protocol error: ETK challenge too short (32 bytes)"},
        {"33 bytes reach the decryption", random_bytes(33), CoreErrorKind::crypto,
         "crypto error: ETK challenge RSA decrypt failed: "},
        {"wrong_length: 15-byte plaintext", challenge_for(etk_key(), random_bytes(15)), CoreErrorKind::protocol,
         "protocol error: decrypted ETK serial has unexpected length: expected 16 bytes, got 15"},
        {"17-byte plaintext", challenge_for(etk_key(), random_bytes(17)), CoreErrorKind::protocol,
         "protocol error: decrypted ETK serial has unexpected length: expected 16 bytes, got 17"},
        {"wrong_digest", wrong_digest, CoreErrorKind::protocol,
         "protocol error: decrypted ETK serial does not match the challenge SHA-256 check value"},
        {"encrypted under another key", challenge_for(other_key, serial), CoreErrorKind::crypto,
         "crypto error: ETK challenge RSA decrypt failed: "},
        {"ciphertext altered", broken_cipher, CoreErrorKind::crypto,
         "crypto error: ETK challenge RSA decrypt failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = check_etk_challenge(etk_key(), c.challenge);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind);
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
            EXPECT_GT(got.error().message().size(), c.message.size()) << "no OpenSSL error text";
        } else {
            EXPECT_EQ(got.error().message(), c.message);
        }
    }
}

// An EC key is refused by type before decryption is tried, with a fixed message and no OpenSSL
// text.
TEST(CheckEtkChallenge, AKeyWithoutRsaFormIsRefused)
{
    const auto ec = *crypto::generate_ec_p384();
    auto got = check_etk_challenge(ec, challenge_for(etk_key(), random_bytes(16)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CoreErrorKind::crypto);
    EXPECT_EQ(got.error().message(), "crypto error: ETK encryption key is not RSA");
}

} // namespace
} // namespace vellum::core::crypto
