/*
 * Checks that digest() reproduces published SHA-256 and SHA-384 values for "abc" and for the empty
 * message. Each result is compared in Base64 form, so a mismatch prints as a short string.
 */
#include "crypto/digest.h"

#include <gtest/gtest.h>

#include <string_view>

#include "core/text.h"

namespace vellum::core::crypto {
namespace {

// Reinterprets the view's characters as bytes without copying, so the span is valid only while the
// viewed text lives; the literals used here live for the whole program.
std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The FIPS 180-2 examples, and the empty message.
TEST(Digest, GivesTheStandardsValues)
{
    struct Case {
        DigestAlgorithm algorithm;
        std::string_view message;
        std::string_view base64;
    };
    const Case cases[] = {
        {DigestAlgorithm::sha256, "abc", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
        {DigestAlgorithm::sha256, "", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
        {DigestAlgorithm::sha384, "abc", "ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn"},
        {DigestAlgorithm::sha384, "", "OLBgp1GsljhM2TJ+sbHjaiH9txEUvgdDTAzHv2P24donTt6/529l+9Ua0vFImLlb"},
    };
    for (const Case& c : cases) {
        // An error result fails the case at once and prints its message, instead of reaching the
        // comparison.
        const auto digest_value = digest(c.algorithm, bytes_of(c.message));
        ASSERT_TRUE(digest_value) << digest_value.error().message();
        EXPECT_EQ(text::base64_encode(*digest_value), c.base64) << c.message;
    }
}

} // namespace
} // namespace vellum::core::crypto
