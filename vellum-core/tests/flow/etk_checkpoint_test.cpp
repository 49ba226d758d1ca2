/*
 * Checks two stores of the flow's pending state. The first is the sidecar JSON: an older sidecar
 * reads and writes back byte for byte, and the optional etk_registration member goes last and
 * survives a round trip. Wrong types, duplicate keys and an extra value in the array form are
 * refused. The second is the ETK checkpoint, which holds a key and its certificate under a
 * password in a text form and in a Base64 keystore form. That keystore form also records whether
 * the registration replaced an ETK already held.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/certificate.h"
#include "crypto/etk.h"
#include "crypto/keys.h"
#include "flow/pending.h"
#include "flow/request.h"

namespace vellum::core::flow {
namespace {

// A sidecar as every earlier version of the program wrote it.
constexpr std::string_view older_sidecar = R"({
  "version": 3,
  "common_name": "SSIN=85073100135",
  "ssin": "85073100135",
  "last_name": "Peeters",
  "first_names": "Jan Maria",
  "public_key_identifier": "0A1B2C",
  "automatically_validated": true,
  "environment": "acceptance",
  "created_at": "2026-02-03T13:05:09.123+00:00",
  "warnings": []
})";

TEST(EtkCheckpointSidecar, OlderSidecarReadsAsBeforeAndIsWrittenTheSame)
{
    auto record = read_sidecar_json(older_sidecar);
    ASSERT_TRUE(record) << record.error().message();
    // An older sidecar has no registration member, so the field stays empty.
    EXPECT_FALSE(record->etk_registration);
    auto text = write_sidecar_json(*record);
    ASSERT_TRUE(text);
    // The writer reproduces the older text exactly, indentation included, when the registration is
    // empty.
    EXPECT_EQ(*text, older_sidecar);
}

TEST(EtkCheckpointSidecar, RegistrationIsWrittenLastAndReadBack)
{
    auto record = read_sidecar_json(older_sidecar);
    ASSERT_TRUE(record);
    record->etk_registration = "TUlJ";
    auto text = write_sidecar_json(*record);
    ASSERT_TRUE(text);
    std::string expected(older_sidecar);
    // The size() - 2 offset lands just before the closing "\n}", so the new member follows the
    // last older member.
    expected.insert(expected.size() - 2, ",\n  \"etk_registration\": \"TUlJ\"");
    EXPECT_EQ(*text, expected);
    auto back = read_sidecar_json(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *record);
}

TEST(EtkCheckpointSidecar, RegistrationMember)
{
    // The older text without its closing "\n}", to which each case appends its own tail.
    const std::string head(older_sidecar.substr(0, older_sidecar.size() - 2));
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> read; // nothing: refused as unreadable JSON
        bool accepted = true;
    };
    const Case cases[] = {
        {.name = "null", .text = head + ",\n  \"etk_registration\": null\n}", .read = std::nullopt},
        {.name = "text", .text = head + ",\n  \"etk_registration\": \"QUJD\"\n}", .read = "QUJD"},
        {.name = "a number", .text = head + ",\n  \"etk_registration\": 5\n}", .read = std::nullopt, .accepted = false},
        {.name = "twice",
         .text = head + ",\n  \"etk_registration\": \"QUJD\",\n  \"etk_registration\": \"QUJD\"\n}",
         .read = std::nullopt,
         .accepted = false},
        // The array form keeps its ten values: an eleventh is still too many.
        {.name = "array form",
         .text = R"([3, "cn", "1", "L", "F", "AB", true, "production", "2025-03-14T09:15:30Z", [], "QUJD"])",
         .read = std::nullopt,
         .accepted = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_sidecar_json(c.text);
        // When a case fails, the error message is printed to show why.
        ASSERT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error().message());
        if (r)
            EXPECT_EQ(r->etk_registration, c.read);
        else
            EXPECT_TRUE(r.error().message().starts_with("io error: pending request: unreadable JSON: "))
                << r.error().message();
    }
}

TEST(EtkCheckpoint, KeepsTheKeyAndItsCertificateUnderThePassword)
{
    auto authentication = crypto::generate_rsa_2048();
    ASSERT_TRUE(authentication);
    auto key = crypto::generate_rsa_2048();
    ASSERT_TRUE(key);
    auto template_certificate = crypto::placeholder_certificate(*authentication);
    ASSERT_TRUE(template_certificate);
    const std::array<std::uint8_t, 16> serial{0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    auto certificate = crypto::reissue_certificate(serial, *key, *authentication, *template_certificate);
    ASSERT_TRUE(certificate);
    // A key together with the certificate reissued for it, as the flow holds them once the ETK is
    // started.
    const StartedEtk etk{*key, *certificate};
    const SecretString password("correct horse 1");

    auto text = etk_checkpoint_text(etk, password);
    ASSERT_TRUE(text) << text.error().message();
    auto back = read_etk_checkpoint(*text, password);
    ASSERT_TRUE(back) << back.error().message();
    // Keys are compared through their public DER, since the private key read back is a new object.
    EXPECT_EQ(crypto::public_key_der(back->key), crypto::public_key_der(*key));
    EXPECT_EQ(crypto::certificate_der(back->certificate), crypto::certificate_der(*certificate));

    // The keystore form is the text's Base64.
    auto keystore = etk_checkpoint_keystore(etk, password);
    ASSERT_TRUE(keystore);
    auto from_keystore = read_etk_checkpoint_keystore(*keystore, password);
    ASSERT_TRUE(from_keystore) << from_keystore.error().message();
    EXPECT_EQ(crypto::public_key_der(from_keystore->etk.key), crypto::public_key_der(*key));
    EXPECT_FALSE(from_keystore->over_registered_etk);
    // A registration over an ETK eHealth already held says so.
    auto over = etk_checkpoint_keystore(etk, password, &*template_certificate);
    ASSERT_TRUE(over);
    auto from_over = read_etk_checkpoint_keystore(*over, password);
    ASSERT_TRUE(from_over) << from_over.error().message();
    EXPECT_TRUE(from_over->over_registered_etk);
    EXPECT_EQ(crypto::certificate_der(from_over->etk.certificate), crypto::certificate_der(*certificate));

    auto wrong = read_etk_checkpoint(*text, SecretString("wrong"));
    ASSERT_FALSE(wrong);
    // A wrong password is reported with its own error kind, not as corrupt data.
    EXPECT_EQ(wrong.error().kind(), CoreErrorKind::wrong_password);
    auto garbled = read_etk_checkpoint("not base64!", password);
    ASSERT_FALSE(garbled);
    // Text that is not Base64 fails as a protocol error before any password is tried.
    EXPECT_EQ(garbled.error().kind(), CoreErrorKind::protocol);
}

} // namespace
} // namespace vellum::core::flow
