// inspect_keystore on keystores made by `openssl pkcs12 -export` and on the system's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "crypto/certificate.h"
#include "crypto/etk.h"
#include "crypto/keystore_writer.h"
#include "keystore/names.h"
#include "support/recording_app.h"
#include "test_support.h"

namespace vellum::plugin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using core::crypto::Certificate;
using core::crypto::PrivateKey;
namespace t = core::crypto::test;

struct Issued {
    PrivateKey key;
    Certificate certificate;
};

// A certificate with a subject of several attributes and fixed validity.
Certificate certificate(const PrivateKey& key, const std::vector<std::pair<std::string, std::string>>& subject,
                        const char* not_before, const char* not_after, const Issued* issuer, bool ca)
{
    // X509Ptr owns the new certificate until release() hands the raw pointer to Certificate::adopt
    // at the end, so an early return would free it.
    core::crypto::X509Ptr x(X509_new());
    // Version value 2 encodes X.509 v3, which the basic-constraints extension added below needs.
    X509_set_version(x.get(), 2);
    // The CA gets serial 7 and a leaf gets 8.
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ca ? 7 : 8);
    // Times use the ASN.1 GeneralizedTime text form, e.g. "20250305090807Z"; the return values are
    // not checked.
    ASN1_TIME_set_string(X509_getm_notBefore(x.get()), not_before);
    ASN1_TIME_set_string(X509_getm_notAfter(x.get()), not_after);
    X509_NAME* name = X509_get_subject_name(x.get());
    // Entries are appended in vector order, so repeated attributes such as the two OU values keep
    // that order in the subject, which subject_text depends on.
    for (const auto& [field, value] : subject)
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    // Without an issuer the certificate is self-signed: its issuer name is its own subject name.
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer->certificate.get()) : name);
    X509_set_pubkey(x.get(), key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extension context names the issuing certificate (the issuer's, or this one when
    // self-signed) and the subject certificate.
    X509V3_set_ctx(&ctx, issuer ? issuer->certificate.get() : x.get(), x.get(), nullptr, nullptr, 0);
    core::crypto::X509ExtensionPtr constraints(
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"));
    X509_add_ext(x.get(), constraints.get(), -1);
    // Signs with the issuer's key when one is given, else with the certificate's own key. EXPECT
    // rather than ASSERT is used because this function returns a value.
    EXPECT_GT(X509_sign(x.get(), issuer ? issuer->key.get() : key.get(), EVP_sha256()), 0);
    return Certificate::adopt(x.release());
}

// SHA-1 of the subjectPublicKey bits, in upper-case hexadecimal.
std::string key_identifier(const Certificate& c)
{
    // Only the payload of the subjectPublicKey BIT STRING is hashed, not the whole
    // SubjectPublicKeyInfo.
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(c.get());
    const auto digest = t::sha1({ASN1_STRING_get0_data(bits), static_cast<std::size_t>(ASN1_STRING_length(bits))});
    std::string hex;
    for (const auto b : digest)
        hex += fmt::format("{:02X}", b);
    return hex;
}

// Gives each test a temporary directory for keystores, a harness to invoke plugin commands, and a
// CA and authentication identity whose certificates SetUp fills in.
class InspectKeystore : public ::testing::Test {
protected:
    t::TempDir dir;
    testing::PluginHarness h;

    // The certificate members start empty and stay so until SetUp issues them; the CA has an RSA
    // key and the authentication identity an EC key.
    Issued ca{t::rsa_key(), {}};
    Issued auth{t::ec_key(), {}};
    // The subject as the reply renders it: attributes in their order, long names, comma-separated,
    // with the two OU values kept apart.
    const std::string subject_text =
        "countryName=BE, organizationName=Federal Government, organizationalUnitName=eHealth-"
        "platform Belgium, organizationalUnitName=SSIN=85073100135, commonName=Dr Zoë Peeters";

    void SetUp() override
    {
        ca.certificate = certificate(ca.key, {{"C", "BE"}, {"CN", "Test CA"}}, "20200101000000Z", "20400101000000Z",
                                     nullptr, true);
        // Issued by the CA; its validity dates are the ones issued_fields expects as notBefore and
        // notAfter.
        auth.certificate = certificate(auth.key,
                                       {{"C", "BE"},
                                        {"O", "Federal Government"},
                                        {"OU", "eHealth-platform Belgium"},
                                        {"OU", "SSIN=85073100135"},
                                        {"CN", "Dr Zoë Peeters"}},
                                       "20250305090807Z", "20270305090807Z", &ca, false);
    }

    // `openssl pkcs12 -export` of the key and its certificate, with the CA file when given.
    fs::path exported(const std::string& name, const Issued& entry, bool with_ca, const std::string& options)
    {
        // The three PEM files are rewritten under fixed names on every call, so each export only
        // reads the inputs of its own call; only the output name differs per case.
        t::write_text(dir.file("key.pem"), t::key_pem(entry.key));
        t::write_text(dir.file("cert.pem"), t::certificate_pem(entry.certificate));
        t::write_text(dir.file("ca.pem"), t::certificate_pem(ca.certificate));
        const fs::path out = dir.file(name);
        // The friendly name "Authentication" and password "pw" match what inspect() sends. Options
        // are appended unquoted so one string can carry several flags. Only the output path is
        // shell-quoted, because file names contain spaces.
        auto r = t::run("openssl pkcs12 -export -inkey " + dir.file("key.pem").string() + " -in " +
                        dir.file("cert.pem").string() + (with_ca ? " -certfile " + dir.file("ca.pem").string() : "") +
                        " -name Authentication -passout pass:pw " + options + " -out " + t::shell_quote(out.string()));
        // openssl's output is streamed into the failure message.
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return out;
    }
    fs::path ours(const std::string& name, const std::vector<core::crypto::KeystoreEntry>& entries)
    {
        // Writes the entries with the system's own encoder under the same password "pw"; the
        // result is checked before it is dereferenced.
        auto bytes = core::crypto::encode_keystore("pw", entries);
        EXPECT_TRUE(bytes);
        t::write_file(dir.file(name), *bytes);
        return dir.file(name);
    }
    std::optional<shell::InvokeReply> inspect(const std::string& path, const std::string& password = "pw")
    {
        // The password defaults to "pw", which every keystore in this fixture is written with.
        return h.invoke("inspect_keystore", {{"keystorePath", path}, {"p12Password", password}});
    }
};

TEST_F(InspectKeystore, KeystoresOfOtherToolsAndOfThisSystem)
{
    // The ETK entry as the registration stage writes it: a certificate of the new key under
    // the authentication certificate's name, chained to it.
    const PrivateKey etk_key = t::rsa_key();
    // A 16-byte serial, all zero but a last byte of 42; the ETK entry below is stored under the
    // friendly name "42".
    std::array<std::uint8_t, 16> serial{};
    serial[15] = 42;
    const auto etk = core::crypto::reissue_certificate(serial, etk_key, auth.key, auth.certificate);
    ASSERT_TRUE(etk);
    const PrivateKey pending_key = t::rsa_key();
    // A placeholder certificate marks a request not yet issued; the "ours, pending" row expects
    // the state "pending" for it.
    const auto placeholder = core::crypto::placeholder_certificate(pending_key);
    ASSERT_TRUE(placeholder);
    // Reuses auth's key with a self-signed certificate and exports it without the CA; that row
    // expects the state "pending" rather than "issued".
    const Issued self_signed{auth.key, certificate(auth.key, {{"CN", "self"}}, "20250101000000Z", "20260101000000Z",
                                                   nullptr, false)};

    // These fields are reported only for issued keystores and stay null otherwise. The dates are
    // in OpenSSL's printed form, with the day padded to two columns.
    const json issued_fields = {{"subject", subject_text},
                                {"notBefore", "Mar  5 09:08:07 2025 GMT"},
                                {"notAfter", "Mar  5 09:08:07 2027 GMT"}};
    struct Case {
        const char* name{};
        fs::path file{};
        std::string environment{};
        json common_name{};
        std::string state{};
        bool has_etk{};
        Certificate identified{}; // the certificate whose key the reply names
    };
    // Files are written while the array is built. The rows show how a name maps to the reply: a
    // ".acc-p12" suffix gives acceptance, while "x.ACC-P12" is production. A "<name>
    // <yyyymmdd-hhmmss>" name gives that name as commonName; the other names give null.
    const Case cases[] = {
        {.name = "openssl, modern algorithms, with CA",
         .file = exported("Dr Zoë Peeters 20250305-100807.p12", auth, true, ""),
         .environment = "production",
         .common_name = "Dr Zoë Peeters",
         .state = "issued",
         .identified = auth.certificate},
        {.name = "openssl -legacy, with CA",
         .file = exported("legacy 20250305-100807.acc-p12", auth, true, "-legacy"),
         .environment = "acceptance",
         .common_name = "legacy",
         .state = "issued",
         .identified = auth.certificate},
        {.name = "openssl, AES and SHA-512 MAC",
         .file = exported("mycert.p12", auth, true, "-certpbe AES-128-CBC -macalg sha512"),
         .environment = "production",
         .common_name = nullptr,
         .state = "issued",
         .identified = auth.certificate},
        {.name = "openssl, self-signed without CA",
         .file = exported("a b.p12", self_signed, false, ""),
         .environment = "production",
         .common_name = nullptr,
         .state = "pending",
         .identified = self_signed.certificate},
        {.name = "ours, with ETK",
         .file = ours("x.ACC-P12", {{"Authentication", {ca.certificate}, auth.key, auth.certificate},
                                    {"42", {auth.certificate, ca.certificate}, etk_key, *etk}}),
         .environment = "production",
         .common_name = nullptr,
         .state = "issued",
         .has_etk = true,
         .identified = auth.certificate},
        {.name = "ours, pending",
         .file = ours("Dr X 20250314-101530.acc-p12", {{"Authentication", {}, pending_key, *placeholder}}),
         .environment = "acceptance",
         .common_name = "Dr X",
         .state = "pending",
         .identified = *placeholder},

    };
    // Each row needs its own file, because inspect() reads the path itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = inspect(c.file.string());
        ASSERT_TRUE(reply);
        // On failure, dumping the value shows the error code and message.
        ASSERT_TRUE(reply->ok) << reply->value.dump();
        // The whole expected reply is built and compared at once, so any extra or missing key
        // fails the test, not only a wrong value.
        json expected = {{"path", c.file.string()}, {"environment", c.environment},
                         {"state", c.state},        {"commonName", c.common_name},
                         {"subject", nullptr},      {"notBefore", nullptr},
                         {"notAfter", nullptr},     {"publicKeyIdentifier", key_identifier(c.identified)},
                         {"hasEtk", c.has_etk}};
        // Only issued keystores overwrite the null subject and dates with the certificate's
        // fields.
        if (c.state == "issued")
            for (const auto& [key, value] : issued_fields.items())
                expected[key] = value;
        EXPECT_EQ(reply->value, expected);
    }
}

TEST_F(InspectKeystore, PathIsEchoedAsGiven)
{
    const fs::path file = exported("Dr A 20250305-100807.p12", auth, true, "");
    // "//./" spells the same directory differently. The reply must echo this spelling
    // unnormalised, while commonName still comes from the file name.
    const std::string spelled = dir.path().string() + "//./" + file.filename().string();
    auto reply = inspect(spelled);
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(reply->value.at("path"), spelled);
    EXPECT_EQ(reply->value.at("commonName"), "Dr A");
}

TEST_F(InspectKeystore, Failures)
{
    // no_ca holds the same issued certificate without its CA. The last failure row expects that to
    // be refused as neither an issued chain nor a placeholder.
    const fs::path good = exported("k.p12", auth, true, "");
    const fs::path no_ca = exported("no-ca.p12", auth, false, "");
    // A text file with a keystore extension, for the "no PKCS#12" row.
    t::write_text(dir.file("text.p12"), "not a keystore");
    struct Case {
        const char* name;
        std::string path;
        std::string password;
        std::string code;
        std::string message_start;
    };
    // Messages are checked by prefix only, since the OpenSSL or OS detail that follows may vary.
    const Case cases[] = {
        {"wrong password", good.string(), "nope", "wrong_password", "wrong password: P12 cannot be opened: "},
        {"missing file", dir.file("none.p12").string(), "pw", "io", "io error: No such file or directory"},
        {"no PKCS#12", dir.file("text.p12").string(), "pw", "crypto", "crypto error: "},
        {"issued certificate without its issuer", no_ca.string(), "pw", "crypto",
         "crypto error: not an eHealth request keystore: the Authentication entry holds neither an issued certificate "
         "chain nor the placeholder certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = inspect(c.path, c.password);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->value.at("code"), c.code);
        EXPECT_TRUE(reply->value.at("message").get<std::string>().starts_with(c.message_start)) << reply->value.dump();
        // Every failure here carries a null retriesLeft.
        EXPECT_EQ(reply->value.at("retriesLeft"), nullptr);
    }
}

// Every command that reads a file the page names refuses what is no regular file of a
// keystore's size at once: without waiting for a FIFO's writer or reading an endless device.
TEST_F(InspectKeystore, FilesThatAreNoKeystoreAreRefusedBeforeTheirBytesAreRead)
{
    const std::string fifo = dir.file("fifo.p12").string();
    // Opening a FIFO for reading blocks until a writer appears, so the command must refuse it from
    // its file type before opening it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sparse = dir.file("sparse.p12").string();
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Truncating to 1 << 30 bytes makes a 1 GiB sparse file: its size is large while little is
        // stored on disk.
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
        ::close(fd);
    }
    // renew_certificate needs contact details alongside its paths.
    const json contact = {{"emailPrivate", "a@b.be"},
                          {"emailGeneral", nullptr},
                          {"phonePrivate", "0470"},
                          {"phoneGeneral", nullptr}};
    // Each command names its path and password arguments differently. The fallback keystorePath
    // form serves inspect_keystore, resume_certificate_request and complete_etk.
    auto args_for = [&](const std::string& command, const std::string& path) -> json {
        if (command == "renew_certificate")
            return {{"oldP12Path", path},
                    {"oldP12Password", "pw"},
                    {"contact", contact},
                    {"environment", "acceptance"},
                    {"p12Password", "pw"}};
        if (command == "certificate_status" || command == "activate_etk")
            return {{"p12Path", path}, {"p12Password", "pw"}, {"environment", "acceptance"}};
        return {{"keystorePath", path}, {"p12Password", "pw"}};
    };
    struct File {
        const char* name;
        std::string path;
        std::string message;
    };
    // /dev/zero is a character device that never reaches end of file; reading it whole would never
    // stop.
    const File files[] = {
        {"FIFO", fifo, "io error: not a regular file"},
        {"/dev/zero", "/dev/zero", "io error: not a regular file"},
        {"1 GiB sparse file", sparse, "io error: file is larger than 4194304 bytes"},
    };
    // Six commands times three files gives eighteen checks of the same error reply.
    for (const char* command : {"inspect_keystore", "resume_certificate_request", "renew_certificate",
                                "certificate_status", "activate_etk", "complete_etk"}) {
        for (const File& f : files) {
            SCOPED_TRACE(fmt::format("{} on {}", command, f.name));
            // ru_maxrss is the process's peak resident size. Bounding its growth to 16 * 1024 KiB
            // shows the 1 GiB sparse file was never loaded.
            rusage before{};
            ::getrusage(RUSAGE_SELF, &before);
            const auto start = std::chrono::steady_clock::now();
            auto reply = h.invoke(command, args_for(command, f.path));
            const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
            rusage after{};
            ::getrusage(RUSAGE_SELF, &after);
            // Timing is printed for information only; just memory and the reply are asserted.
            std::printf("%s on %s: %.2f ms, peak memory grew by %ld KiB\n", command, f.name, elapsed.count(),
                        after.ru_maxrss - before.ru_maxrss);
            EXPECT_LE(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
            ASSERT_TRUE(reply);
            EXPECT_FALSE(reply->ok);
            // The whole error value is compared, including the empty statusCodes array.
            EXPECT_EQ(reply->value, json({{"code", "io"},
                                          {"message", f.message},
                                          {"retriesLeft", nullptr},
                                          {"statusCodes", json::array()}}));
        }
    }
}

} // namespace
} // namespace vellum::plugin
