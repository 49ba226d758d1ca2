/*
 * Tests for the PKCS#12 keystore writer and reader. Entries are encoded with encode_keystore, then
 * checked from outside with the openssl and keytool command-line tools and OpenSSL's own PKCS#12
 * calls, and from inside with open_keystore, inspect_keystore_file and reads_as_issued. The
 * KeystoreFile fixture writes bytes to a temporary directory and runs the tools on them, while
 * list_bags and attributes_of turn the tools' listing into comparable bag records.
 * ExportedKeystore builds inputs with `openssl pkcs12 -export`, and keystore_of_bags assembles
 * files by hand. Together they drive the reader through refusals: wrong passwords, missing MACs,
 * broken chains, and bounds on iteration counts and on the number of keys and certificates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <openssl/pkcs12.h>

#include "crypto/keystore_reader.h"
#include "crypto/keystore_writer.h"
#include "crypto/openssl_error.h"
#include "test_support.h"

namespace vellum::core::crypto {
namespace {

using test::run;
using test::shell_quote;

// Issued certificates and keys as the final keystore holds them.
struct Pki {
    // The CA gets no issuer and ca = true. Its name and serial 7 are copied by the impostor CA in
    // ReadsAsIssued, so there only the key tells the two apart.
    PrivateKey ca_key = test::rsa_key();
    Certificate ca = test::make_certificate(ca_key, {.subject_cn = "eHealth CA", .serial = 7, .ca = true});
    PrivateKey auth_key = test::rsa_key();
    // The authentication certificate, signed with the CA's key and naming the CA as issuer. It
    // shares its subject name with etk, so only keys and signatures tell those two apart.
    Certificate issued = test::make_certificate(
        auth_key, {.subject_cn = "SSIN=123", .serial = 8, .issuer = ca.get(), .issuer_key = ca_key.get()});
    // The ETK certificate is issued by the authentication certificate itself and signed with
    // auth_key. Its serial 4242 matches the alias of its entry in final_entries.
    PrivateKey etk_key = test::rsa_key();
    Certificate etk = test::make_certificate(
        etk_key, {.subject_cn = "SSIN=123", .serial = 4242, .issuer = issued.get(), .issuer_key = auth_key.get()});

    // Two entries in this order. First the authentication key, with its certificate and the CA as
    // chain. Then the ETK key, whose chain is the authentication certificate followed by the CA.
    // The bag order test and the reader tests depend on this order.
    [[nodiscard]] std::vector<KeystoreEntry> final_entries() const
    {
        return {{"Authentication", {ca}, auth_key, issued}, {"4242", {issued, ca}, etk_key, etk}};
    }
};

// On failure this records a non-fatal test failure with the error text and returns empty bytes.
// The caller carries on and fails at its own next check instead of stopping here.
Bytes write_or_die(std::string_view password, const std::vector<KeystoreEntry>& entries)
{
    auto bytes = encode_keystore(password, entries);
    if (!bytes)
        ADD_FAILURE() << bytes.error().message();
    return bytes.value_or(Bytes{});
}

// Attributes are a SET OF (DER-sorted): compare them as sorted lines.
std::string sorted_lines(const std::string& text)
{
    // Splits on newlines, sorts, and joins each line back with a trailing newline. An empty input
    // yields an empty string, which is how a bag without attributes compares.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

// One bag of the openssl listing: its attribute lines, already sorted, and the certificate subject
// without the `subject=` prefix.
struct Bag {
    std::string attributes; // "Bag Attributes" block, or empty for none
    std::string subject;    // empty for a key bag
};

// The bags as `openssl pkcs12 -info` lists them (stdout only), in file order.
std::vector<Bag> list_bags(const std::string& info)
{
    // A small state machine over the listing. A `Bag Attributes` header starts a fresh block; its
    // `<No Attributes>` form leaves the block empty. Four-space indented lines add to the block. A
    // `subject=` line closes a certificate bag, and a `Key Attributes` line closes a key bag.
    // Other lines, such as issuer lines and PEM blocks, are skipped.
    std::vector<Bag> bags;
    std::istringstream in(info);
    std::string line;
    std::string attrs;
    while (std::getline(in, line)) {
        if (line.starts_with("Bag Attributes")) {
            attrs.clear();
            continue;
        }
        if (line.starts_with("    ")) {
            // The four-space indent is dropped so these lines match those built by attributes_of.
            attrs += line.substr(4) + "\n";
            continue;
        }
        if (line.starts_with("subject=")) {
            // For example, `subject=CN = dummy subject` yields the subject `CN = dummy subject`.
            bags.push_back({sorted_lines(attrs), line.substr(8)});
            attrs.clear();
        } else if (line.starts_with("Key Attributes")) {
            bags.push_back({sorted_lines(attrs), ""});
            attrs.clear();
        }
    }
    return bags;
}

std::string spaced_hex(const Bytes& bytes)
{
    // Each byte becomes two upper-case hex digits and a space, trailing space included. So {0x0A,
    // 0xFF} gives `0A FF `, the form of the localKeyID line that is compared.
    std::string out;
    for (std::uint8_t b : bytes)
        out += fmt::format("{:02X} ", b);
    return out;
}

std::string attributes_of(const std::string& alias, const Certificate& cert)
{
    // The attribute block that both the certificate bag and the key bag of an entry are expected
    // to carry. localKeyID is the SHA-1 of the entry certificate's DER, and friendlyName is the
    // alias. The block is sorted like list_bags' blocks.
    return sorted_lines("localKeyID: " + spaced_hex(test::sha1(*certificate_der(cert))) + "\nfriendlyName: " + alias +
                        "\n");
}

class KeystoreFile : public ::testing::Test {
protected:
    // Each test of the fixture writes its files here.
    test::TempDir dir;
    // Writes the bytes under the given name in the temp dir and returns the full path. Calls with
    // the same name overwrite the previous file.
    std::string path(const Bytes& bytes, const std::string& name = "k.p12")
    {
        test::write_file(dir.file(name), bytes);
        return dir.file(name).string();
    }
    static test::CommandResult openssl_info(const std::string& path, const std::string& password)
    {
        // -legacy lets the tool decrypt the RC2-40 certificate safe, and -nodes prints keys
        // without encrypting them. Stderr is discarded so list_bags sees only the bag listing; the
        // exit code still tells a wrong password. The password is quoted together with its `pass:`
        // prefix, so an empty one or one with spaces reaches the tool intact.
        return run("openssl pkcs12 -info -legacy -nodes -in " + path + " -passin " + shell_quote("pass:" + password) +
                   " 2>/dev/null");
    }
    static test::CommandResult keytool_list(const std::string& path, const std::string& password)
    {
        // Java keytool gives a second, independent reader; a wrong store password makes it exit
        // non-zero.
        return run("keytool -list -storetype PKCS12 -keystore " + path + " -storepass " + shell_quote(password));
    }
};

TEST_F(KeystoreFile, PendingKeystoreLayoutAsIndependentToolsSeeIt)
{
    // A pending keystore: an EC key with a placeholder certificate that has no issuer, and an
    // empty chain.
    const PrivateKey key = test::ec_key();
    const Certificate placeholder = test::make_certificate(key, {.subject_cn = "dummy subject", .serial = 123});
    const std::string file = path(write_or_die("s3cret-pw", {{"Authentication", {}, key, placeholder}}));

    auto info = openssl_info(file, "s3cret-pw");
    ASSERT_EQ(info.exit_code, 0) << info.output;
    // The certificate bag comes first, then the key bag. Both carry the same localKeyID and
    // friendlyName, which is what ties them together.
    const auto bags = list_bags(info.output);
    ASSERT_EQ(bags.size(), 2U) << info.output;
    EXPECT_EQ(bags[0].subject, "CN = dummy subject");
    EXPECT_EQ(bags[0].attributes, attributes_of("Authentication", placeholder));
    EXPECT_EQ(bags[1].subject, "");
    EXPECT_EQ(bags[1].attributes, attributes_of("Authentication", placeholder));

    // Algorithms, iterations and MAC, from the tool's own report.
    auto details = run("openssl pkcs12 -info -legacy -noout -in " + file + " -passin pass:s3cret-pw 2>&1");
    // Stderr is merged into the output so these lines are found whichever stream the tool uses.
    // The MAC is SHA-256 at 2048 iterations, with a 32-byte MAC (SHA-256's output size) and a
    // 16-byte salt.
    EXPECT_NE(details.output.find("MAC: sha256, Iteration 2048"), std::string::npos) << details.output;
    EXPECT_NE(details.output.find("MAC length: 32, salt length: 16"), std::string::npos);
    // Certificates go in an RC2-40 encrypted safe and the key in a 3DES shrouded key bag, both at
    // 2048 iterations.
    EXPECT_NE(details.output.find("PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048"),
              std::string::npos);
    EXPECT_NE(details.output.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"),
              std::string::npos);

    // The MAC check makes any other password fail.
    EXPECT_NE(openssl_info(file, "wrong").exit_code, 0);

    auto listed = keytool_list(file, "s3cret-pw");
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    // keytool sees one PrivateKeyEntry. The alias is searched for in lower case, as it appears in
    // keytool's list.
    EXPECT_NE(listed.output.find("Your keystore contains 1 entry"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("authentication, "), std::string::npos);
    EXPECT_NE(listed.output.find("PrivateKeyEntry"), std::string::npos);
    // A password one character off is refused by keytool too.
    EXPECT_NE(keytool_list(file, "s3cret-px").exit_code, 0);
}

// RFC 7292 structure: PFX v3, data authSafe of two ContentInfo (encryptedData, then data),
// the 2048 iterations as INTEGER 0800 and a 16-byte MAC salt.
TEST_F(KeystoreFile, Asn1ShowsTwoSafesAndTheMac)
{
    const PrivateKey key = test::rsa_key();
    const Certificate cert = test::make_certificate(key, {.subject_cn = "x"});
    // The smallest case: an RSA key and a certificate with no chain. The ASN.1 dump of the whole
    // file is then matched as text.
    const std::string file = path(write_or_die("pw", {{"Authentication", {}, key, cert}}));
    auto asn1 = run("openssl asn1parse -inform DER -in " + file);
    ASSERT_EQ(asn1.exit_code, 0) << asn1.output;
    const std::string& t = asn1.output;
    // The PFX version at depth 1 is 03, and two lines later the authSafe's content type is
    // pkcs7-data.
    const std::regex head(R"(d=1 .*INTEGER +:03\n.*\n.*OBJECT +:pkcs7-data)");
    EXPECT_TRUE(std::regex_search(t, head)) << t;
    EXPECT_NE(t.find(":sha256"), std::string::npos);
    // A 16-byte primitive OCTET STRING at depth 2 is the MAC salt. 0800 at a line end is the MAC
    // iteration count, 2048 in hex.
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(d=2 +hl=2 l= *16 prim: OCTET STRING)"))) << t;
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(INTEGER +:0800\s*$)"))) << t;

    // Inside the authSafe: exactly two ContentInfo, encryptedData (RC2-40, 2048) then data.
    std::smatch m;
    // The first primitive OCTET STRING at depth 3 holds the encoded authSafe. Its offset, captured
    // here, is given to -strparse so the second dump shows what it holds.
    ASSERT_TRUE(std::regex_search(t, m, std::regex(R"(\n *(\d+):d=3 +hl=\d+ l= *\d+ prim: OCTET STRING)"))) << t;
    auto safes = run("openssl asn1parse -inform DER -in " + file + " -strparse " + m[1].str());
    ASSERT_EQ(safes.exit_code, 0) << safes.output;
    const std::string& u = safes.output;
    std::size_t content_infos = 0;
    // Each ContentInfo is a SEQUENCE at depth 1 of that inner dump, so counting those counts the
    // safes.
    const std::regex content_info(R"(d=1 +hl=\d+ l= *\d+ cons: SEQUENCE)");
    for (std::sregex_iterator it(u.begin(), u.end(), content_info), end; it != end; ++it)
        ++content_infos;
    EXPECT_EQ(content_infos, 2U) << u;
    const auto enc = u.find(":pkcs7-encryptedData");
    ASSERT_NE(enc, std::string::npos) << u;
    EXPECT_NE(u.find(":pkcs7-data", enc), std::string::npos);
    // The first pkcs7-data is the one found after encryptedData, so no data safe comes before the
    // encrypted one.
    EXPECT_EQ(u.find(":pkcs7-data"), u.find(":pkcs7-data", enc));
    EXPECT_NE(u.find(":pbeWithSHA1And40BitRC2-CBC"), std::string::npos);
    // An 8-byte OCTET STRING is the salt of the encrypted safe's PBE parameters, which also carry
    // 2048 iterations as 0800.
    EXPECT_TRUE(std::regex_search(u, std::regex(R"(d=\d+ +hl=2 l= +8 prim: OCTET STRING)"))) << u;
    EXPECT_TRUE(std::regex_search(u, std::regex(R"(INTEGER +:0800)"))) << u;
}

TEST_F(KeystoreFile, FinalKeystoreBagOrderAndAttributes)
{
    const Pki pki;
    const std::string file = path(write_or_die("final-pw", pki.final_entries()));
    auto info = openssl_info(file, "final-pw");
    ASSERT_EQ(info.exit_code, 0) << info.output;
    const auto bags = list_bags(info.output);
    // Seven bags are expected. First come the five certificates in entry order, each entry's own
    // certificate before its chain, then the two keys. Only each entry's own certificate and its
    // key carry attributes. Chain certificates carry none, even the issued certificate when it is
    // repeated in the ETK chain.
    ASSERT_EQ(bags.size(), 7U) << info.output;
    const std::string issued_attrs = attributes_of("Authentication", pki.issued);
    const std::string etk_attrs = attributes_of("4242", pki.etk);
    struct Expected {
        std::string subject;
        std::string attributes;
    };
    const Expected expected[] = {
        {"CN = SSIN=123", issued_attrs},
        {"CN = eHealth CA", ""},
        {"CN = SSIN=123", etk_attrs},
        {"CN = SSIN=123", ""},
        {"CN = eHealth CA", ""},
        {"", issued_attrs},
        {"", etk_attrs},
    };
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bags[i].subject, expected[i].subject);
        EXPECT_EQ(bags[i].attributes, expected[i].attributes);
    }
    auto listed = keytool_list(file, "final-pw");
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    // keytool counts the two keyed entries, Authentication and 4242, not the five certificates.
    EXPECT_NE(listed.output.find("Your keystore contains 2 entries"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("4242, "), std::string::npos);
    EXPECT_NE(keytool_list(file, "final-pX").exit_code, 0);
}

TEST_F(KeystoreFile, EmptyPasswordOpensWithItAndNoOther)
{
    const PrivateKey key = test::rsa_key();
    const Certificate cert = test::make_certificate(key, {.subject_cn = "x"});
    // The empty password is a real password here. The file is written under it, and both the
    // openssl tool and open_keystore accept it while refusing `x`.
    const Bytes bytes = write_or_die("", {{"Authentication", {}, key, cert}});
    EXPECT_EQ(openssl_info(path(bytes), "").exit_code, 0);
    EXPECT_NE(openssl_info(path(bytes), "x").exit_code, 0);
    EXPECT_TRUE(open_keystore(bytes, ""));
    auto wrong = open_keystore(bytes, "x");
    ASSERT_FALSE(wrong);
    // A wrong password is reported with its own error kind, not as a generic crypto error.
    EXPECT_EQ(wrong.error().kind(), CoreErrorKind::wrong_password);
}

TEST(WriteKeystore, SaltsMakeEveryWriteDifferent)
{
    const PrivateKey key = test::rsa_key();
    const Certificate cert = test::make_certificate(key, {.subject_cn = "x"});
    const std::vector<KeystoreEntry> entries{{"Authentication", {}, key, cert}};
    // Two writes with the same entries and password. Random salts make the bytes differ, while
    // both decode to the same certificate and key.
    const Bytes a = write_or_die("pw", entries);
    const Bytes b = write_or_die("pw", entries);
    EXPECT_NE(a, b);
    auto oa = open_keystore(a, "pw");
    auto ob = open_keystore(b, "pw");
    ASSERT_TRUE(oa && ob);
    EXPECT_EQ(*certificate_der(oa->certificate), *certificate_der(ob->certificate));
    // EVP_PKEY_eq returns 1 only when the two keys match.
    EXPECT_EQ(EVP_PKEY_eq(oa->key.get(), ob->key.get()), 1);
}

TEST(WriteKeystore, NulCharactersAreRefused)
{
    const PrivateKey key = test::rsa_key();
    const Certificate cert = test::make_certificate(key, {.subject_cn = "x"});
    // The string_view keeps the nul and the length 4; a plain literal would end at the nul. The
    // reported position is zero-based: `ab\0c` has its nul at index 2.
    auto pw = encode_keystore(std::string_view("ab\0c", 4), std::vector<KeystoreEntry>{{"A", {}, key, cert}});
    ASSERT_FALSE(pw);
    EXPECT_EQ(pw.error().message(),
              "crypto error: invalid P12 password: nul byte found in provided data at position: 2");
    // An alias with a nul is refused too, `Auth\0x` at index 4, and its message has no `invalid
    // P12 password` prefix.
    auto alias = encode_keystore("pw", std::vector<KeystoreEntry>{{std::string("Auth\0x", 6), {}, key, cert}});
    ASSERT_FALSE(alias);
    EXPECT_EQ(alias.error().message(), "crypto error: nul byte found in provided data at position: 4");
    // No entries at all is also an error.
    EXPECT_FALSE(encode_keystore("pw", std::vector<KeystoreEntry>{}));
}

// Completing an ETK later writes certificates read back from a keystore, which carry their
// old bag attributes: the new file still has exactly one friendlyName and localKeyID each.
TEST_F(KeystoreFile, CertificatesReadFromAKeystoreCanBeWrittenAgain)
{
    const Pki pki;
    // The first keystore holds only the authentication entry, with the CA as chain. Reading it
    // back gives certificates that still carry their bag attributes, as the alias check confirms.
    const Bytes first = write_or_die("pw", {{"Authentication", {pki.ca}, pki.auth_key, pki.issued}});
    auto opened = open_keystore(first, "pw");
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_NE(X509_alias_get0(opened->certificate.get(), nullptr), nullptr);
    ASSERT_EQ(opened->other_certificates.size(), 1U);
    const Certificate& ca = opened->other_certificates[0];
    // The ETK stage's entries are rebuilt from what was read, with the read-back CA used in both
    // chains.
    const std::vector<KeystoreEntry> entries{{"Authentication", {ca}, opened->key, opened->certificate},
                                             {"4242", {opened->certificate, ca}, pki.etk_key, pki.etk}};
    const Bytes second = write_or_die("pw", entries);
    // The caller's objects are unchanged.
    EXPECT_NE(X509_alias_get0(opened->certificate.get(), nullptr), nullptr);

    auto info = openssl_info(path(second), "pw");
    const auto bags = list_bags(info.output);
    ASSERT_EQ(bags.size(), 7U) << info.output;
    // Bag 0 is the authentication certificate with exactly its new attributes. Bag 1 (the CA in
    // the first chain) and bag 3 (the read-back certificate in the ETK chain) have none, although
    // the read-back objects carried attributes.
    EXPECT_EQ(bags[0].attributes, attributes_of("Authentication", pki.issued));
    EXPECT_EQ(bags[1].attributes, "");
    EXPECT_EQ(bags[3].attributes, "");
    // The rewritten file still reads as issued, with an ETK.
    auto contents = inspect_keystore_file(second, "pw");
    ASSERT_TRUE(contents) << contents.error().message();
    ASSERT_TRUE(std::holds_alternative<IssuedContents>(*contents));
    EXPECT_TRUE(std::get<IssuedContents>(*contents).has_etk);
}

// --- reading -------------------------------------------------------------------------------

TEST(InspectKeystore, PendingKeystoreGivesThePendingForm)
{
    const PrivateKey key = test::ec_key();
    const Certificate placeholder = test::make_certificate(key, {.subject_cn = "dummy subject", .serial = 123});
    const Bytes bytes = write_or_die("pw", {{"Authentication", {}, key, placeholder}});
    // A single entry whose certificate has no issuer and which has no chain reads as the pending
    // form.
    auto contents = inspect_keystore_file(bytes, "pw");
    ASSERT_TRUE(contents) << contents.error().message();
    ASSERT_TRUE(std::holds_alternative<PendingContents>(*contents));
    const auto& pending = std::get<PendingContents>(*contents);
    // The identifier is the upper-case hex of compute_public_key_identifier: 40 characters for a
    // 20-byte value.
    EXPECT_EQ(pending.public_key_identifier, hex_upper(*compute_public_key_identifier(placeholder)));
    EXPECT_EQ(pending.public_key_identifier.size(), 40U);
    EXPECT_EQ(EVP_PKEY_eq(pending.key.get(), key.get()), 1);
}

TEST(InspectKeystore, FinalKeystoreGivesTheIssuedForm)
{
    const Pki pki;
    // The loop runs once with both entries and once with the ETK entry popped from the end of
    // final_entries.
    for (bool with_etk : {true, false}) {
        SCOPED_TRACE(with_etk);
        auto entries = pki.final_entries();
        if (!with_etk)
            entries.pop_back();
        const Bytes bytes = write_or_die("pw", entries);
        auto contents = inspect_keystore_file(bytes, "pw");
        ASSERT_TRUE(contents) << contents.error().message();
        ASSERT_TRUE(std::holds_alternative<IssuedContents>(*contents));
        const auto& issued = std::get<IssuedContents>(*contents);
        // The chain is the Authentication entry's own: only the CA, whether or not the ETK entry
        // adds its chain.
        ASSERT_EQ(issued.chain.size(), 1U);
        EXPECT_EQ(*certificate_der(issued.chain[0]), *certificate_der(pki.ca));
        EXPECT_EQ(*certificate_der(issued.certificate), *certificate_der(pki.issued));
        EXPECT_EQ(EVP_PKEY_eq(issued.key.get(), pki.auth_key.get()), 1);
        EXPECT_EQ(issued.public_key_identifier, hex_upper(*compute_public_key_identifier(pki.issued)));
        EXPECT_EQ(issued.has_etk, with_etk);

        auto opened = open_keystore(bytes, "pw");
        ASSERT_TRUE(opened);
        EXPECT_EQ(EVP_PKEY_eq(opened->key.get(), pki.auth_key.get()), 1);
        // Of the five certificates in the file, all but the main one come back as others when the
        // ETK entry is present: the CA, the ETK certificate, and the issued certificate and CA
        // again from the ETK chain, making 4. Without the ETK entry only the CA remains.
        EXPECT_EQ(opened->other_certificates.size(), with_etk ? 4U : 1U);
    }
}

// The check made before a final keystore is built agrees with what the reader then makes of
// the keystore, built as the ETK stage builds it (and without its ETK entry): issued, with that
// certificate, exactly when the check says so.
TEST(ReadsAsIssued, AgreesWithTheReaderOnTheFinalKeystore)
{
    const Pki pki;
    // An impostor CA with the same name, serial and CA flag as pki.ca but another key. A
    // certificate it signs names pki.ca's subject as issuer, yet its signature was made with a key
    // other than pki.ca's.
    const PrivateKey impostor_key = test::rsa_key();
    const Certificate impostor = test::make_certificate(impostor_key,
                                                        {.subject_cn = "eHealth CA", .serial = 7, .ca = true});
    const Certificate by_impostor = test::make_certificate(
        pki.auth_key,
        {.subject_cn = "SSIN=123", .serial = 8, .issuer = impostor.get(), .issuer_key = impostor_key.get()});
    // Certificates of auth_key itself: one self-signed, and one CA certificate made with the same
    // key.
    const Certificate self_signed = test::make_certificate(pki.auth_key, {.subject_cn = "SSIN=123", .serial = 9});
    const Certificate own_key_ca = test::make_certificate(pki.auth_key, {.subject_cn = "eHealth CA", .ca = true});
    // An intermediate CA under pki.ca, and a leaf of auth_key below it, so that leaf's chain needs
    // both links.
    const PrivateKey intermediate_key = test::rsa_key();
    const Certificate intermediate = test::make_certificate(
        intermediate_key,
        {.subject_cn = "sub CA", .serial = 10, .issuer = pki.ca.get(), .issuer_key = pki.ca_key.get(), .ca = true});
    const Certificate by_intermediate = test::make_certificate(
        pki.auth_key,
        {.subject_cn = "SSIN=123", .serial = 11, .issuer = intermediate.get(), .issuer_key = intermediate_key.get()});
    // A certificate issued by the CA, but for a key other than auth_key.
    const PrivateKey other_key = test::rsa_key();
    const Certificate of_other_key = test::make_certificate(
        other_key, {.subject_cn = "SSIN=123", .serial = 12, .issuer = pki.ca.get(), .issuer_key = pki.ca_key.get()});
    struct Case {
        const char* name;
        Certificate certificate;
        std::vector<Certificate> chain;
        bool issued;
    };
    // Only the first two cases have every signature verify along the given chain. The others break
    // it in turn: a forged issuer, a missing intermediate, an empty chain, a CA of the subject's
    // own key, the certificate standing as its own CA, and a certificate that does not certify
    // auth_key.
    const Case cases[] = {
        {"signed by the CA", pki.issued, {pki.ca}, true},
        {"signed by the intermediate, then the root", by_intermediate, {intermediate, pki.ca}, true},
        {"signed by another CA under the CA's name", by_impostor, {pki.ca}, false},
        {"signed by the intermediate, with the root only", by_intermediate, {pki.ca}, false},
        {"without a CA", pki.issued, {}, false},
        {"self-signed, with a CA certificate of the same key", self_signed, {own_key_ca}, false},
        {"signed by the CA, with itself as the CA", pki.issued, {pki.issued}, false},
        {"of another key", of_other_key, {pki.ca}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pre-build check on key, certificate and chain must give the expected answer.
        EXPECT_EQ(reads_as_issued(pki.auth_key, c.certificate, c.chain), c.issued);
        // The ETK chain is the case's certificate followed by its chain, as final_entries builds
        // it. The ETK certificate is signed by auth_key under that certificate.
        std::vector<Certificate> etk_chain{c.certificate};
        etk_chain.insert(etk_chain.end(), c.chain.begin(), c.chain.end());
        const Certificate etk = test::make_certificate(pki.etk_key, {.subject_cn = "SSIN=123",
                                                                     .serial = 4242,
                                                                     .issuer = c.certificate.get(),
                                                                     .issuer_key = pki.auth_key.get()});
        for (bool with_etk : {true, false}) {
            SCOPED_TRACE(with_etk);
            std::vector<KeystoreEntry> entries{{"Authentication", c.chain, pki.auth_key, c.certificate}};
            if (with_etk)
                entries.push_back({"4242", etk_chain, pki.etk_key, etk});
            // Encoding succeeds for every case, including those that should not read as issued, so
            // only the reader's verdict is compared.
            const auto bytes = encode_keystore("pw", entries);
            ASSERT_TRUE(bytes) << bytes.error().message();
            const auto contents = inspect_keystore_file(*bytes, "pw");
            // A failed read counts as not issued, as do the pending form and an issued form that
            // holds another certificate.
            const auto* issued = contents ? std::get_if<IssuedContents>(&*contents) : nullptr;
            EXPECT_EQ(issued != nullptr && *certificate_der(issued->certificate) == *certificate_der(c.certificate),
                      c.issued)
                << (contents ? "read as pending" : contents.error().message());
        }
    }
}

// A keystore of these bags in one safe (plain for -1, else encrypted with that cipher or
// scheme), its MAC at 2048 iterations of SHA-256. Takes the bags.
Bytes keystore_of_bags(STACK_OF(PKCS12_SAFEBAG) * bags, int safe_nid, int safe_iterations, const char* password = "pw")
{
    // The safe is built from the bags, which are then freed here: callers hand over ownership of
    // the stack.
    STACK_OF(PKCS7)* safes = nullptr;
    EXPECT_NE(PKCS12_add_safe(&safes, bags, safe_nid, safe_iterations, password), 0);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    // Passing 0 as the content type gives a plain data authSafe.
    PKCS12* p12 = PKCS12_add_safes(safes, 0);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    // A length of -1 takes the password's length from its terminator, and a null salt lets OpenSSL
    // choose a random one.
    EXPECT_EQ(PKCS12_set_mac(p12, password, -1, nullptr, 0, 2048, EVP_sha256()), 1);
    unsigned char* der = nullptr;
    const int n = i2d_PKCS12(p12, &der);
    // A failed encoding returns a negative length, which std::max turns into empty bytes.
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    PKCS12_free(p12);
    return out;
}

// PKCS#12 tells no password from an empty one. A keystore under none opens with the empty
// password, and every key in it is read under none: the ETK key too.
TEST(InspectKeystore, AKeystoreUnderNoPasswordIsReadUnderNone)
{
    const Pki pki;
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    // Three certificate bags and two key bags. The keys are shrouded with 3DES under a null
    // password, inside a plain safe whose MAC also has a null password.
    for (const Certificate* c : {&pki.issued, &pki.ca, &pki.etk})
        EXPECT_NE(PKCS12_add_cert(&bags, c->get()), nullptr);
    for (const PrivateKey* k : {&pki.auth_key, &pki.etk_key})
        EXPECT_NE(PKCS12_add_key(&bags, k->get(), 0, 2048, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, nullptr), nullptr);
    const Bytes bytes = keystore_of_bags(bags, -1, 0, nullptr);
    // Read with the empty password, the file still yields the issued form with its ETK, so the ETK
    // key was decrypted as well.
    auto contents = inspect_keystore_file(bytes, "");
    ASSERT_TRUE(contents) << contents.error().message();
    const auto* issued = std::get_if<IssuedContents>(&*contents);
    ASSERT_NE(issued, nullptr);
    EXPECT_EQ(*certificate_der(issued->certificate), *certificate_der(pki.issued));
    EXPECT_TRUE(issued->has_etk);
}

// Keystores made by `openssl pkcs12 -export`: one key, its certificate and a CA file.
class ExportedKeystore : public ::testing::Test {
protected:
    // Scratch space for exports; every export rewrites the same file names.
    test::TempDir dir;

    struct Ca {
        PrivateKey key;
        Certificate cert;
    };
    // root first, then each certificate issued by the one before.
    static std::vector<Ca> ca_line(int n)
    {
        // CA i is named `CA i` with serial 100 + i. CA 0 has no issuer; each later CA is signed
        // with the key of the one before. For example, ca_line(3) gives a root followed by two
        // intermediates.
        std::vector<Ca> out;
        for (int i = 0; i < n; ++i) {
            PrivateKey key = test::rsa_key();
            const test::CertSpec spec{.subject_cn = "CA " + std::to_string(i),
                                      .serial = 100 + i,
                                      .issuer = i == 0 ? nullptr : out.back().cert.get(),
                                      .issuer_key = i == 0 ? nullptr : out.back().key.get(),
                                      .ca = true};
            Certificate cert = test::make_certificate(key, spec);
            out.push_back({std::move(key), std::move(cert)});
        }
        return out;
    }
    // Writes the key, the certificate and the CA bundle as PEM, and passes -certfile only when
    // there are CAs. The extra options are appended verbatim. Returns the file exported under
    // password `pw`.
    Bytes export_p12(const PrivateKey& key, const Certificate& cert, const std::vector<Certificate>& cas,
                     const std::string& extra = "")
    {
        test::write_text(dir.file("key.pem"), test::key_pem(key));
        test::write_text(dir.file("cert.pem"), test::certificate_pem(cert));
        std::string bundle;
        for (const Certificate& c : cas)
            bundle += test::certificate_pem(c);
        test::write_text(dir.file("cas.pem"), bundle);
        auto r = run("openssl pkcs12 -export -inkey " + dir.file("key.pem").string() + " -in " +
                     dir.file("cert.pem").string() + (cas.empty() ? "" : " -certfile " + dir.file("cas.pem").string()) +
                     " -passout pass:pw " + extra + " -out " + dir.file("x.p12").string());
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return test::read_file(dir.file("x.p12"));
    }
};

TEST_F(ExportedKeystore, ChainIsOrderedFromTheIssuerUpWhateverTheFileOrder)
{
    const auto cas = ca_line(3); // root, intermediate 1, intermediate 2
    const PrivateKey key = test::rsa_key();
    // The leaf is issued by the last CA, so the expected chain runs cas[2], cas[1], cas[0].
    const Certificate leaf = test::make_certificate(
        key, {.subject_cn = "leaf", .issuer = cas[2].cert.get(), .issuer_key = cas[2].key.get()});
    struct Case {
        const char* name;
        std::vector<Certificate> file_order;
        std::string extra;
    };
    // The file orders differ, one case repeats the root, and two cases vary the encryption. The
    // read chain is the same three certificates each time, with the repeated root kept only once.
    const Case cases[] = {
        {"root first", {cas[0].cert, cas[1].cert, cas[2].cert}, ""},
        {"mixed, root twice", {cas[1].cert, cas[0].cert, cas[2].cert, cas[0].cert}, ""},
        {"issuer first, plain key bag", {cas[2].cert, cas[1].cert, cas[0].cert}, "-keypbe NONE -certpbe NONE"},
        {"legacy algorithms", {cas[0].cert, cas[2].cert, cas[1].cert}, "-legacy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto contents = inspect_keystore_file(export_p12(key, leaf, c.file_order, c.extra), "pw");
        ASSERT_TRUE(contents) << contents.error().message();
        ASSERT_TRUE(std::holds_alternative<IssuedContents>(*contents));
        const auto& issued = std::get<IssuedContents>(*contents);
        ASSERT_EQ(issued.chain.size(), 3U);
        EXPECT_EQ(*certificate_der(issued.chain[0]), *certificate_der(cas[2].cert));
        EXPECT_EQ(*certificate_der(issued.chain[1]), *certificate_der(cas[1].cert));
        EXPECT_EQ(*certificate_der(issued.chain[2]), *certificate_der(cas[0].cert));
        EXPECT_FALSE(issued.has_etk);
        EXPECT_EQ(*certificate_der(issued.certificate), *certificate_der(leaf));
    }
}

TEST_F(ExportedKeystore, TenIssuersStopAfterEight)
{
    // Ten CAs line up above the leaf, and the chain is cut at 8 certificates. Index i holds cas[9
    // - i], so index 0 is cas[9] and index 7 is cas[2].
    const auto cas = ca_line(10);
    const PrivateKey key = test::rsa_key();
    const Certificate leaf = test::make_certificate(
        key, {.subject_cn = "leaf", .issuer = cas[9].cert.get(), .issuer_key = cas[9].key.get()});
    std::vector<Certificate> certs;
    for (const auto& ca : cas)
        certs.push_back(ca.cert);
    auto contents = inspect_keystore_file(export_p12(key, leaf, certs), "pw");
    ASSERT_TRUE(contents) << contents.error().message();
    const auto& issued = std::get<IssuedContents>(*contents);
    ASSERT_EQ(issued.chain.size(), 8U);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(*certificate_der(issued.chain[i]), *certificate_der(cas[9 - i].cert));
}

TEST_F(ExportedKeystore, RefusedKeystores)
{
    const PrivateKey key = test::rsa_key();
    const PrivateKey other = test::rsa_key();
    // key is certified by both self_signed and not_self_signed. not_self_signed is signed by
    // other_self, which is left out of the first export.
    const Certificate self_signed = test::make_certificate(key, {.subject_cn = "self"});
    const Certificate other_self = test::make_certificate(other, {.subject_cn = "other"});
    const Certificate not_self_signed =
        test::make_certificate(key, {.subject_cn = "leaf", .issuer = other_self.get(), .issuer_key = other.get()});
    struct Case {
        const char* name;
        Bytes bytes;
        CoreErrorKind kind;
        std::string message;
    };
    const std::string not_ehealth = "crypto error: not an eHealth request keystore: the Authentication entry holds "
                                    "neither an issued certificate chain nor the placeholder certificate";
    std::vector<Case> cases;
    // Without its issuer, the issued certificate has no chain. A self-signed certificate of
    // another name, paired with an unrelated certificate, is not the placeholder either. Both
    // cases give the same crypto error.
    cases.push_back({"issued but no issuer", export_p12(key, not_self_signed, {}), CoreErrorKind::crypto, not_ehealth});
    cases.push_back({"self-signed with an unrelated certificate", export_p12(key, self_signed, {other_self}),
                     CoreErrorKind::crypto, not_ehealth});
    // A key with only certificates of other keys.
    test::write_text(dir.file("o.pem"), test::certificate_pem(other_self));
    test::write_text(dir.file("k.pem"), test::key_pem(key));
    // -nocerts with -certfile writes the key and only a certificate of another key, so no
    // certificate pairs with the key.
    auto mismatch = run("openssl pkcs12 -export -nocerts -inkey " + dir.file("k.pem").string() + " -certfile " +
                        dir.file("o.pem").string() + " -passout pass:pw -out " + dir.file("m.p12").string());
    ASSERT_EQ(mismatch.exit_code, 0) << mismatch.output;
    cases.push_back({"key without its certificate", test::read_file(dir.file("m.p12")), CoreErrorKind::crypto,
                     "crypto error: P12 has no main certificate"});
    // -nokeys writes the certificate alone.
    auto nokey = run("openssl pkcs12 -export -nokeys -in " + dir.file("o.pem").string() + " -passout pass:pw -out " +
                     dir.file("n.p12").string());
    ASSERT_EQ(nokey.exit_code, 0) << nokey.output;
    cases.push_back({"no key", test::read_file(dir.file("n.p12")), CoreErrorKind::crypto,
                     "crypto error: P12 has no main private key"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each file is refused with the crypto kind, not wrong_password, and with the exact
        // message.
        auto contents = inspect_keystore_file(c.bytes, "pw");
        ASSERT_FALSE(contents);
        EXPECT_EQ(contents.error().kind(), c.kind);
        EXPECT_EQ(contents.error().message(), c.message);
    }
}

// What the library cannot open is refused in the words of its own parse, as it always was: for
// the keystores of this system and OpenSSL's alike, a wrong password, a bag it refuses.
TEST_F(ExportedKeystore, RefusalsAreWordedByTheLibrary)
{
    const PrivateKey key = test::rsa_key();
    const Certificate cert = test::make_certificate(key, {.subject_cn = "x"});
    // Runs OpenSSL's own PKCS12_parse on the same bytes and password, and builds the message the
    // reader is expected to give from the error queue it leaves. The queue is cleared first so
    // only this parse's errors are in it.
    const auto library_refusal = [](const Bytes& bytes, const char* password) {
        ERR_clear_error();
        const unsigned char* p = bytes.data();
        const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
        EXPECT_TRUE(p12);
        // Without a MAC, a keystore is parsed under one of the password offered.
        if (PKCS12_mac_present(p12.get()) != 1 && *password != '\0') {
            // A one-iteration MAC under the offered password, with the default digest, lets
            // PKCS12_parse pass its MAC check, so the refusal comes from the bags. With the empty
            // password no MAC is added.
            EXPECT_EQ(PKCS12_set_mac(p12.get(), password, -1, nullptr, 0, 1, nullptr), 1);
        }
        EVP_PKEY* k = nullptr;
        X509* c = nullptr;
        STACK_OF(X509)* ca = nullptr;
        // The parse must fail; whatever it allocated is freed below.
        EXPECT_EQ(PKCS12_parse(p12.get(), password, &k, &c, &ca), 0);
        EVP_PKEY_free(k);
        X509_free(c);
        sk_X509_pop_free(ca, X509_free);
        return "wrong password: P12 cannot be opened: " + openssl_error_text();
    };
    // One safe in the clear: the certificate's bag, and what `add` puts after it.
    const auto with_bags = [&](const std::function<void(STACK_OF(PKCS12_SAFEBAG)**, PKCS12_SAFEBAG*)>& add) {
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        // The certificate bag is passed to add, so a case can change its attributes or append a
        // bag after it. The safe is plain and the MAC uses `pw`.
        PKCS12_SAFEBAG* cert_bag = PKCS12_add_cert(&bags, cert.get());
        EXPECT_NE(cert_bag, nullptr);
        add(&bags, cert_bag);
        return keystore_of_bags(bags, -1, 0);
    };
    // This system's own keystore, refused under a wrong password and under the empty one.
    const Bytes ours = write_or_die("pw", {{"Authentication", {}, key, cert}});
    struct Case {
        const char* name;
        Bytes bytes;
        const char* password;
    };
    // Wrong passwords for this system's files and for OpenSSL's default, legacy and MAC-less
    // exports. Also two files whose MAC verifies under `pw` but whose bags the library refuses:
    // one has a friendlyName encoded as UTF8String, the other a key shrouded under `other`.
    const Case cases[] = {
        {"this system's, a wrong password", ours, "px"},
        {"this system's, the empty password", ours, ""},
        {"OpenSSL's default, a wrong password", export_p12(key, cert, {}), "px"},
        {"OpenSSL's legacy, a wrong password", export_p12(key, cert, {}, "-legacy"), "px"},
        {"without a MAC, a wrong password", export_p12(key, cert, {}, "-nomac"), "px"},
        {"a friendlyName that is no BMPString", with_bags([](STACK_OF(PKCS12_SAFEBAG)**, PKCS12_SAFEBAG * bag) {
             // Adds a one-byte UTF8String friendlyName to the certificate bag.
             EXPECT_EQ(PKCS12_add1_attr_by_NID(bag, NID_friendlyName, V_ASN1_UTF8STRING,
                                               reinterpret_cast<const unsigned char*>("x"), 1),
                       1);
         }),
         "pw"},
        {"the key under another password", with_bags([&](STACK_OF(PKCS12_SAFEBAG) * *bags, PKCS12_SAFEBAG*) {
             // The key bag is encrypted under `other`, while the MAC is made under `pw`.
             EXPECT_NE(PKCS12_add_key(bags, key.get(), 0, 2048, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "other"),
                       nullptr);
         }),
         "pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = library_refusal(c.bytes, c.password);
        EXPECT_TRUE(expected.starts_with("wrong password: P12 cannot be opened: error:")) << expected;
        auto opened = open_keystore(c.bytes, c.password);
        ASSERT_FALSE(opened);
        // Each refusal has the wrong_password kind, the malformed friendlyName included. Both
        // open_keystore and inspect_keystore_file repeat the library's words.
        EXPECT_EQ(opened.error().kind(), CoreErrorKind::wrong_password);
        EXPECT_EQ(opened.error().message(), expected);
        auto inspected = inspect_keystore_file(c.bytes, c.password);
        ASSERT_FALSE(inspected);
        EXPECT_EQ(inspected.error().message(), expected);
    }
}

// `openssl pkcs12 -export -nomac` writes no MAC (it was refused as "mac absent"). Its key, and
// its certificates when asked, are still encrypted with the password: that password opens it,
// and any other is still a wrong one. Where nothing is encrypted, no password protects anything.
TEST_F(ExportedKeystore, WithoutMacTheEncryptionAloneTellsThePassword)
{
    // One CA above the leaf, so an opened file has exactly one other certificate.
    const auto cas = ca_line(1);
    const PrivateKey key = test::rsa_key();
    const Certificate leaf = test::make_certificate(
        key, {.subject_cn = "leaf", .issuer = cas[0].cert.get(), .issuer_key = cas[0].key.get()});
    struct Case {
        const char* name;
        std::string extra;
        bool any_password_opens;
    };
    // Every case omits the MAC, and the options choose what is encrypted. In all but the last
    // case, only the exact password opens the file.
    const Case cases[] = {
        {"the key encrypted", "-nomac", false},
        {"the key and the certificates' safe encrypted", "-nomac -certpbe AES-256-CBC", false},
        {"only the certificates' safe encrypted", "-nomac -keypbe NONE -certpbe AES-256-CBC", false},
        {"legacy algorithms", "-nomac -legacy", false},
        {"nothing encrypted", "-nomac -keypbe NONE -certpbe NONE", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = export_p12(key, leaf, {cas[0].cert}, c.extra);
        {
            // Confirms directly with OpenSSL that each export carries no MAC.
            const unsigned char* p = bytes.data();
            PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
            ASSERT_NE(p12, nullptr);
            EXPECT_EQ(PKCS12_mac_present(p12), 0);
            PKCS12_free(p12);
        }
        // `Pw` and `pw ` differ from the right password only in case or a trailing space. Both
        // must be refused whenever anything is encrypted.
        for (const char* password : {"pw", "wrong", "Pw", "pw "}) {
            SCOPED_TRACE(password);
            const bool opens = c.any_password_opens || std::string_view(password) == "pw";
            auto opened = open_keystore(bytes, password);
            auto contents = inspect_keystore_file(bytes, password);
            if (!opens) {
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error().kind(), CoreErrorKind::wrong_password);
                EXPECT_TRUE(opened.error().message().starts_with("wrong password: P12 cannot be opened: error:"))
                    << opened.error().message();
                ASSERT_FALSE(contents);
                EXPECT_EQ(contents.error().kind(), CoreErrorKind::wrong_password);
                continue;
            }
            ASSERT_TRUE(opened) << opened.error().message();
            // certifies_key ties the opened certificate to the key it was exported with.
            EXPECT_TRUE(certifies_key(opened->certificate, key));
            EXPECT_EQ(*certificate_der(opened->certificate), *certificate_der(leaf));
            ASSERT_EQ(opened->other_certificates.size(), 1U);
            ASSERT_TRUE(contents) << contents.error().message();
            ASSERT_TRUE(std::holds_alternative<IssuedContents>(*contents));
            const auto& issued = std::get<IssuedContents>(*contents);
            EXPECT_EQ(*certificate_der(issued.certificate), *certificate_der(leaf));
            ASSERT_EQ(issued.chain.size(), 1U);
            EXPECT_EQ(*certificate_der(issued.chain[0]), *certificate_der(cas[0].cert));
            EXPECT_TRUE(certifies_key(issued.certificate, issued.key));
        }
    }

    // The limit on key derivation work holds without a MAC too: 65536 (02 03 01 00 00) in the
    // key's parameters becomes 8388607 (02 03 7F FF FF). -nomac comes after -iter, which would
    // set a MAC's count too.
    Bytes raised = export_p12(key, leaf, {cas[0].cert}, "-iter 65536 -nomac");
    // The single 65536 count is raised in place; the second search shows no other copy exists.
    const Bytes from{0x02, 0x03, 0x01, 0x00, 0x00};
    auto at = std::search(raised.begin(), raised.end(), from.begin(), from.end());
    ASSERT_NE(at, raised.end());
    std::copy_n(Bytes{0x02, 0x03, 0x7F, 0xFF, 0xFF}.begin(), 5, at);
    ASSERT_EQ(std::search(at + 1, raised.end(), from.begin(), from.end()), raised.end());
    // Opening is refused with the raised count, which alone is over the 5000000 limit.
    auto refused = open_keystore(raised, "pw");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "crypto error: P12 asks for 8388607 key derivation iterations, more than the "
                                         "5000000 that any real keystore needs");
}

// A keystore names the iteration counts of its own key derivations. Real ones open; one that
// asks for more than the limit in all is refused before anything is derived (a file with
// 2^31 - 1 in its three counts held a command for some 20 minutes).
TEST_F(ExportedKeystore, KeyDerivationWorkIsBoundedBeforeAnythingIsDerived)
{
    const PrivateKey key = test::rsa_key();
    const Certificate cert = test::make_certificate(key, {.subject_cn = "x"});
    // The expected refusal message for a given total iteration count.
    const auto refused = [](std::uint64_t iterations) {
        return fmt::format("crypto error: P12 asks for {} key derivation iterations, more than the 5000000 that any "
                           "real keystore needs",
                           iterations);
    };
    // With 65536 (02 03 01 00 00) in the certificates' safe, the key and the MAC, in that order
    // in the file: the chosen ones become 8388607 (02 03 7F FF FF).
    const Bytes base = export_p12(key, cert, {}, "-iter 65536");
    // Replaces the occurrences whose zero-based position is in `which`: 0 is the certificates'
    // safe, 1 the key, 2 the MAC. seen counts every occurrence, which must total exactly three.
    const auto raised = [&](std::initializer_list<int> which) {
        const Bytes from{0x02, 0x03, 0x01, 0x00, 0x00};
        Bytes out = base;
        int seen = 0;
        for (auto at = std::search(out.begin(), out.end(), from.begin(), from.end()); at != out.end();
             at = std::search(at + 1, out.end(), from.begin(), from.end())) {
            if (std::find(which.begin(), which.end(), seen++) != which.end())
                std::copy_n(Bytes{0x02, 0x03, 0x7F, 0xFF, 0xFF}.begin(), 5, at);
        }
        EXPECT_EQ(seen, 3);
        return out;
    };

    // A key inside an encrypted safe is counted once that safe is decrypted; also without any
    // password, which PKCS#12's own scheme tells from an empty one.
    const auto nested = [&](int scheme, const char* password) {
        // The key is shrouded with 5,000,001 iterations inside a safe encrypted at 2048 under the
        // same scheme, and the MAC adds 2048 more.
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        EXPECT_NE(PKCS12_add_cert(&bags, cert.get()), nullptr);
        EXPECT_NE(PKCS12_add_key(&bags, key.get(), 0, 5'000'001, scheme, password), nullptr);
        return keystore_of_bags(bags, scheme, 2048, password);
    };

    // The MAC's count alone, where the authenticated safe does not decode: the SEQUENCE of its
    // ContentInfos (after the data OID, [0] and OCTET STRING headers) becomes a SET.
    const auto undecodable = [](Bytes bytes) {
        // The first match of this data OID encoding is taken as the authSafe's content type.
        const Bytes data_oid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
        const auto at = std::search(bytes.begin(), bytes.end(), data_oid.begin(), data_oid.end());
        EXPECT_NE(at, bytes.end());
        // The fixed offset of 8 assumes the header lengths of this file. The check on 0x30
        // confirms it lands on the SEQUENCE tag before that tag is changed.
        const auto safes = at + static_cast<long>(data_oid.size()) + 8;
        EXPECT_EQ(*safes, 0x30);
        *safes = 0x31;
        return bytes;
    };

    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::uint64_t> refused_at; // none: opens
        const char* password = "pw";
    };
    // The refused totals are sums of all counts. At 600000 each the total is 1,800,000, so the
    // file opens. Raising one of the three 65536 counts gives 8388607 + 131072 = 8519679, and
    // raising all three gives 25165821. The nested key gives 5,000,001 + 2048 + 2048 = 5,004,097.
    // With safes that do not decode, only the MAC's 8388607 counts.
    const Case cases[] = {
        {"600000 each, as the most careful tools write", export_p12(key, cert, {}, "-iter 600000"), std::nullopt},
        {"the MAC", raised({2}), 8388607 + 2 * 65536},
        {"the certificates' safe", raised({0}), 8388607 + 2 * 65536},
        {"the key", raised({1}), 8388607 + 2 * 65536},
        {"all three", raised({0, 1, 2}), 3 * 8388607},
        {"a key inside an encrypted safe", nested(NID_aes_256_cbc, "pw"), 5'000'001 + 2048 + 2048},
        {"a key inside an encrypted safe, no password", nested(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, nullptr),
         5'000'001 + 2048 + 2048, ""},
        {"the MAC, over safes that do not decode", undecodable(raised({2})), 8388607},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_keystore(c.bytes, c.password);
        if (!c.refused_at) {
            EXPECT_TRUE(opened) << opened.error().message();
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), CoreErrorKind::crypto);
        EXPECT_EQ(opened.error().message(), refused(*c.refused_at));
        // The inspector gives the same refusal as the opener.
        auto inspected = inspect_keystore_file(c.bytes, c.password);
        ASSERT_FALSE(inspected);
        EXPECT_EQ(inspected.error().message(), refused(*c.refused_at));
    }
}

// Each key is paired with the certificates, and the issued one checked against every other
// certificate: a file of some hundred keys and certificates held a command for minutes.
TEST(OpenKeystore, ManyKeysOrCertificatesAreRefusedBeforeTheyArePaired)
{
    // Each round makes an EC key with a self-signed certificate. The first `keys` rounds add the
    // key as an unencrypted key bag, and every round adds its certificate. So the file holds
    // max(keys, others) certificates, and each key has its own certificate.
    const auto keystore = [](std::size_t keys, std::size_t others) {
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        for (std::size_t i = 0; i < std::max(keys, others); ++i) {
            const PrivateKey key = test::ec_key();
            const Certificate cert = test::make_certificate(key, {.subject_cn = fmt::format("k{}", i)});
            if (i < keys) {
                EXPECT_NE(PKCS12_add_key(&bags, key.get(), 0, 1, -1, nullptr), nullptr);
            }
            EXPECT_NE(PKCS12_add_cert(&bags, cert.get()), nullptr);
        }
        return keystore_of_bags(bags, -1, 0);
    };
    struct Case {
        std::size_t keys;
        std::size_t certificates;
        bool opens;
    };
    // 16 keys with 64 certificates is accepted. 17 of each goes over on keys, and 1 key with 65
    // certificates goes over on certificates. The message names both counts either way.
    for (const Case c : {Case{16, 64, true}, Case{17, 17, false}, Case{1, 65, false}}) {
        SCOPED_TRACE(fmt::format("{} keys, {} certificates", c.keys, c.certificates));
        auto opened = open_keystore(keystore(c.keys, c.certificates), "pw");
        if (c.opens) {
            EXPECT_TRUE(opened) << opened.error().message();
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(),
                  fmt::format("crypto error: P12 holds {} keys and {} certificates, more than the 16 keys and 64 "
                              "certificates that any real keystore holds",
                              c.keys, c.certificates));
    }
}

TEST(OpenKeystore, PasswordAndFormatFailures)
{
    const PrivateKey key = test::rsa_key();
    const Certificate cert = test::make_certificate(key, {.subject_cn = "x"});
    const Bytes bytes = write_or_die("right", {{"Authentication", {}, key, cert}});

    auto wrong = inspect_keystore_file(bytes, "wrong");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), CoreErrorKind::wrong_password);
    EXPECT_TRUE(wrong.error().message().starts_with("wrong password: P12 cannot be opened: error:"))
        << wrong.error().message();

    // The opener makes the same nul check as the writer, worded `invalid password` without P12, at
    // index 2 of `ri\0ght`.
    auto nul = open_keystore(bytes, std::string_view("ri\0ght", 6));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "crypto error: invalid password: nul byte found in provided data at position: 2");

    // Empty input, short byte strings and 100 filler bytes all fail with the crypto kind rather
    // than wrong_password.
    for (const Bytes& garbage : {Bytes{}, Bytes{0x30}, Bytes{0x30, 0x03, 0x02, 0x01, 0x03}, Bytes(100, 0xAB)}) {
        auto bad = inspect_keystore_file(garbage, "right");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind(), CoreErrorKind::crypto);
    }
    // Half of a valid file is refused as well.
    Bytes truncated(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2));
    EXPECT_FALSE(open_keystore(truncated, "right"));
}

} // namespace
} // namespace vellum::core::crypto
