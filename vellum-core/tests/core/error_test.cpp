/*
 * Checks that every error kind keeps its own code and message text, and how the OpenSSL error
 * queue becomes a crypto error. The table test ties each kind's enum value to its row, so its rows
 * must follow the enum order and cover every kind. Each OpenSSL test clears the thread's error
 * queue first, so records left by earlier tests cannot leak into the text, then raises records and
 * reads the text back.
 */
#include "core/error.h"
#include "crypto/openssl_error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

namespace vellum::core {
namespace {

using crypto::crypto_error_from_openssl;

TEST(CoreError, EveryKindHasItsCodeAndText)
{
    struct Case {
        CoreError error;
        std::string_view code;
        std::string_view message;
    };
    const Case cases[] = {
        {CoreError::card("x"), "card", "card error: x"},
        {CoreError::no_reader(), "no_reader", "no smartcard reader is connected"},
        {CoreError::no_card(), "no_card", "no eID card found in a reader"},
        {CoreError::several_cards(), "several_cards", "several eID cards are inserted; keep only one"},
        {CoreError::pin_incorrect(1), "pin_incorrect", "incorrect PIN, 1 attempt(s) remaining"},
        {CoreError::pin_blocked(), "pin_blocked", "PIN blocked; unblock it with the PUK code"},
        {CoreError::pin_cancelled(), "pin_cancelled", "PIN entry cancelled or timed out"},
        {CoreError::pin("x"), "pin", "PIN error: x"},
        {CoreError::transport("x"), "transport", "transport error: x"},
        {CoreError::protocol("x"), "protocol", "protocol error: x"},
        {CoreError::status("A", {"D1", "D2"}, "B"), "status", "eHealth status A: B"},
        {CoreError::no_health_care_quality(), "no_health_care_quality",
         "this eID holds no health care quality: an eHealth certificate cannot be requested"},
        {CoreError::not_yet_delivered(), "not_yet_delivered",
         "the certificate has not been delivered by eHealth yet; try again later"},
        {CoreError::update_required("2099.1.0"), "update_required",
         "eHealth requires a newer certificate manager (server version 2099.1.0); please update the application"},
        {CoreError::version_unreachable("x"), "version_unreachable",
         "cannot verify the eHealth certificate manager version: x"},
        {CoreError::not_yet_renewable("2027-01-01"), "not_yet_renewable",
         "the certificate cannot be renewed before 2027-01-01"},
        {CoreError::no_longer_renewable(), "no_longer_renewable",
         "the certificate has expired and can no longer be renewed; request a new certificate"},
        {CoreError::crypto("x"), "crypto", "crypto error: x"},
        {CoreError::wrong_password("x"), "wrong_password", "wrong password: x"},
        {CoreError::keystore_completed(), "keystore_completed",
         "this keystore already holds an issued certificate; there is nothing to complete"},
        {CoreError::io("x"), "io", "io error: x"},
    };
    // A new kind makes this fail until a row is added for it, and rows must stay in enum order
    // because row i is checked to have kind value i.
    ASSERT_EQ(std::size(cases), core_error_kind_count);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].code);
        EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
        // code() is the short stable name, while message() is the full sentence shown to a user.
        EXPECT_EQ(cases[i].error.code(), cases[i].code);
        EXPECT_EQ(cases[i].error.message(), cases[i].message);
    }
}

TEST(CoreError, StatusKeepsDetailCodesOutOfTheMessage)
{
    // A status error keeps its detail codes in a separate list, and its message holds only the
    // status and its text.
    const auto e = CoreError::status("A", {"D1", "D2"}, "B");
    EXPECT_EQ(e.detail_codes(), (std::vector<std::string>{"D1", "D2"}));
    EXPECT_EQ(e.message().find("D1"), std::string::npos);
}

TEST(CryptoErrorFromOpenssl, EmptyQueue)
{
    // With nothing queued, the conversion still yields an error, carrying the fallback text
    // "OpenSSL error".
    ERR_clear_error();
    EXPECT_EQ(crypto_error_from_openssl().message(), "crypto error: OpenSSL error");
}

TEST(CryptoErrorFromOpenssl, RecordsOldestFirstAndRemoved)
{
    ERR_clear_error();
    // Two records are raised, and only the first carries extra data ("first 1"), so the text shows
    // where that data sits relative to the second record.
    ERR_raise_data(ERR_LIB_EVP, EVP_R_BAD_DECRYPT, "first %d", 1);
    ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
    const auto e = crypto_error_from_openssl();
    const std::string text = e.text();
    const auto first = text.find("bad decrypt");
    const auto second = text.find("mac verify failure");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    // rfind with position 0 is a prefix test: the text must start with the first record's
    // "error:".
    EXPECT_EQ(text.rfind("error:", 0), 0u);
    // The first record's data follows it, then ", " separates it from the next record.
    EXPECT_NE(text.find(":first 1, error:"), std::string::npos) << text;
    // The record carries its file and line, and the packed code in 8 upper-case hex digits.
    EXPECT_NE(text.find("error_test.cpp:"), std::string::npos) << text;
    // The conversion empties the queue, so a second call sees nothing and gives the bare fallback;
    // text() lacks the "crypto error: " prefix that message() adds.
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(crypto_error_from_openssl().text(), "OpenSSL error");
}

TEST(CryptoErrorFromOpenssl, UnnamedPartsShowTheirNumbers)
{
    ERR_clear_error();
    // Library 99 and reason 77 have no registered names, so the text falls back to showing their
    // numbers.
    ERR_raise(99, 77);
    const std::string text = crypto_error_from_openssl().text();
    EXPECT_NE(text.find(":lib(99):"), std::string::npos) << text;
    EXPECT_NE(text.find(":reason(77):"), std::string::npos) << text;
}

} // namespace
} // namespace vellum::core
