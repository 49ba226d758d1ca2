// resume_certificate_request, complete_etk and activate_etk through the plug-in: the paths
// that end before eHealth answers (refusals, records rebuilt without a sidecar).
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>

#include <sys/resource.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/rfc3339.h"
#include "crypto/certificate.h"
#include "crypto/keystore_writer.h"
#include "flow/pending.h"
#include "keystore/names.h"
#include "scoped_env.h"
#include "support/recording_app.h"
#include "support/spoilt_sidecars.h"
#include "test_support.h"

namespace vellum::plugin {
namespace {

namespace fs = std::filesystem;
namespace ct = core::crypto::test;
using core::crypto::Bytes;
using core::crypto::KeystoreEntry;
using json = nlohmann::ordered_json;

// Password of every keystore written here and the default of args(). The cases pass other values
// to provoke wrong_password.
constexpr std::string_view password = "pass word 1";

// One authentication key with its CA, written as the three kinds of keystore.
struct Keystores {
    // An EC key and CA built once, then encoded as a pending, an issued and a completed keystore.
    // All three share the same authentication key.
    core::crypto::PrivateKey ca_key = ct::ec_key();
    core::crypto::Certificate ca = ct::make_certificate(ca_key, {.subject_cn = "Test CA", .ca = true});
    core::crypto::PrivateKey key = ct::ec_key();
    core::crypto::Certificate certificate = ct::make_certificate(
        key, {.subject_cn = "SSIN=85073003328", .serial = 7, .issuer = ca.get(), .issuer_key = ca_key.get()});

    // Encodes the entries as a password-protected keystore. A failure throws, which ends the test
    // during setup instead of writing an empty file.
    static Bytes write(std::vector<KeystoreEntry> entries)
    {
        auto bytes = core::crypto::encode_keystore(password, entries);
        if (!bytes)
            throw std::runtime_error(bytes.error().message());
        return *bytes;
    }
    // Pending request: the key under "Authentication" with a placeholder certificate made from it
    // and no chain.
    Bytes pending() const
    {
        auto placeholder = core::crypto::placeholder_certificate(key);
        return write({{"Authentication", {}, key, *placeholder}});
    }
    // Issued: the CA-signed certificate with the CA as its chain.
    Bytes issued() const { return write({{"Authentication", {ca}, key, certificate}}); }
    // Completed: the issued entry plus an entry named "99" holding a fresh EC key and its
    // certificate, chained to the authentication certificate and the CA. The key is new on each
    // call, so tests compare against the bytes they wrote.
    Bytes completed() const
    {
        const auto etk_key = ct::ec_key();
        const auto etk = ct::make_certificate(etk_key, {.subject_cn = "SSIN=85073003328", .serial = 99});
        return write({{"Authentication", {ca}, key, certificate}, {"99", {certificate, ca}, etk_key, etk}});
    }
};

// A function-local static builds the keys once for all tests. This also makes every pending
// keystore hold the same key, which own_identifier depends on.
const Keystores& keystores()
{
    static const Keystores k;
    return k;
}

// Reads the whole file in binary mode. A missing file gives an empty string.
std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes in binary mode and reports no failure.
void write_text(const fs::path& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Sidecar JSON for the "Dr Test" keystore, with public key identifier ABCDEF and automatic
// validation set. The fields left empty give the epoch as its creation time in the expected
// replies.
std::string sidecar_text(core::Environment environment)
{
    core::flow::SidecarRecord r{"Dr Test", "85073003328", "Test", "Dr", "ABCDEF", {}, {}, environment, true, {}};
    return *core::flow::write_sidecar_json(r);
}

// Same failure shape as in the reader tests.
json error_record(std::string_view code, std::string_view message)
{
    return {{"code", code}, {"message", message}, {"retriesLeft", nullptr}, {"statusCodes", json::array()}};
}

// Each test gets a fresh temporary directory. The RecordingApp rooted there records progress steps
// and logs, and the harness runs with default options over it.
class ResumeEtkCommands : public ::testing::Test {
protected:
    ct::TempDir dir;
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>(dir.path());
    testing::PluginHarness h{{}, app};

    // Arguments of resume_certificate_request and complete_etk. activate_etk takes other keys and
    // is built separately in the loop.
    json args(const fs::path& p12, std::string_view pass = password) const
    {
        return {{"keystorePath", p12.string()}, {"p12Password", pass}};
    }
};

TEST_F(ResumeEtkCommands, RefusalsLeaveTheKeystoreAsItWas)
{
    // Kind chooses what stands at the keystore path: one of the three keystores, bytes that are no
    // keystore, or no file at all.
    enum class Kind { pending, issued, completed, garbage, missing };
    struct Case {
        std::string name{};
        std::string command{};
        Kind kind{};
        std::string_view pass{};
        std::optional<std::string> sidecar{}; // written beside the keystore
        std::string code{};
        std::string message{}; // a prefix of the reply's message
        // Only the issued keystore with a leftover sidecar expects the sidecar to be deleted.
        // Every other refusal leaves it in place.
        bool sidecar_kept = true;
    };
    const std::vector<Case> cases = {
        {.name = "resume wrong password",
         .command = "resume_certificate_request",
         .kind = Kind::pending,
         .pass = "nope",
         .code = "wrong_password",
         .message = "wrong password: P12 cannot be opened: "},
        {.name = "resume no keystore",
         .command = "resume_certificate_request",
         .kind = Kind::garbage,
         .pass = password,
         .code = "crypto",
         .message = "crypto error: "},
        {.name = "resume missing file",
         .command = "resume_certificate_request",
         .kind = Kind::missing,
         .pass = password,
         .code = "io",
         .message = "io error: No such file or directory"},
        {.name = "resume issued, stale sidecar",
         .command = "resume_certificate_request",
         .kind = Kind::issued,
         .pass = password,
         .sidecar = "{}",
         .code = "keystore_completed",
         .message = "this keystore already holds an issued certificate; there is nothing to complete",
         .sidecar_kept = false},
        {.name = "resume completed",
         .command = "resume_certificate_request",
         .kind = Kind::completed,
         .pass = password,
         .code = "keystore_completed",
         .message = "this keystore already holds an issued certificate"},
        {.name = "resume sidecar of a newer version",
         .command = "resume_certificate_request",
         .kind = Kind::pending,
         .pass = password,
         .sidecar = testing::newer_sidecar(sidecar_text(core::Environment::production)),
         .code = "io",
         .message = testing::newer_sidecar_refusal},
        {.name = "complete pending",
         .command = "complete_etk",
         .kind = Kind::pending,
         .pass = password,
         .sidecar = "{}",
         .code = "other",
         .message = "this keystore holds a pending request: complete it with resume_certificate_request"},
        {.name = "complete completed",
         .command = "complete_etk",
         .kind = Kind::completed,
         .pass = password,
         .sidecar = "{}",
         .code = "keystore_completed",
         .message = "this keystore already holds an issued certificate"},
        {.name = "complete wrong password",
         .command = "complete_etk",
         .kind = Kind::issued,
         .pass = "",
         .code = "wrong_password",
         .message = "wrong password: P12 cannot be opened: "},
        {.name = "complete no keystore",
         .command = "complete_etk",
         .kind = Kind::garbage,
         .pass = password,
         .code = "crypto",
         .message = "crypto error: "},
        {.name = "complete missing file",
         .command = "complete_etk",
         .kind = Kind::missing,
         .pass = password,
         .code = "io",
         .message = "io error: No such file or directory"},
        {.name = "activate wrong password",
         .command = "activate_etk",
         .kind = Kind::completed,
         .pass = "nope",
         .code = "wrong_password",
         .message = "wrong password: P12 cannot be opened: "},
        {.name = "activate no keystore",
         .command = "activate_etk",
         .kind = Kind::garbage,
         .pass = password,
         .code = "crypto",
         .message = "crypto error: "},

    };
    // Numbers the file names so each case writes its own keystore and sidecar in the shared
    // directory.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p12 = dir.file(fmt::format("Dr Test {}.p12", ++n));
        Bytes bytes;
        switch (c.kind) {
        case Kind::pending: bytes = keystores().pending(); break;
        case Kind::issued: bytes = keystores().issued(); break;
        case Kind::completed: bytes = keystores().completed(); break;
        // A few bytes that do not form a keystore, which is refused with a crypto error rather
        // than wrong_password.
        case Kind::garbage: bytes = {0x30, 0x03, 0x02, 0x01, 0x03}; break;
        case Kind::missing: break;
        }
        // For a missing file nothing is written, and the command must refuse with an io error.
        if (c.kind != Kind::missing)
            ct::write_file(p12, bytes);
        // The sidecar's place is derived from the keystore path, whether or not a sidecar is
        // written there.
        const fs::path side = sidecar_path(p12);
        if (c.sidecar)
            write_text(side, *c.sidecar);

        json a = args(p12, c.pass);
        // activate_etk reads `p12Path` and needs an environment, unlike the other two commands.
        if (c.command == "activate_etk")
            a = {{"p12Path", p12.string()}, {"p12Password", c.pass}, {"environment", "acceptance"}};
        auto reply = h.invoke(c.command, a);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->value.at("code"), c.code);
        // Only a prefix is compared, because some messages end with detail from the crypto
        // library.
        EXPECT_TRUE(reply->value.at("message").get<std::string>().starts_with(c.message)) << reply->value.dump();
        // No refusal may change the keystore's bytes or create a missing keystore.
        if (c.kind != Kind::missing)
            EXPECT_EQ(ct::read_file(p12), bytes);
        else
            EXPECT_FALSE(fs::exists(p12));
        // Checked only where a sidecar was written, since there is nothing to keep otherwise.
        if (c.sidecar) {
            EXPECT_EQ(fs::exists(side), c.sidecar_kept);
        }
    }
    // Every refusal comes before any progress step and logs nothing. Across all cases the app's
    // records stay empty.
    EXPECT_TRUE(app->progress_steps().empty());
    EXPECT_TRUE(app->logs().empty());
}

TEST_F(ResumeEtkCommands, StaleSidecarThatCannotBeDeletedIsLogged)
{
    const fs::path p12 = dir.file("Dr Test 20250314-101530.p12");
    ct::write_file(p12, keystores().issued());
    const fs::path side = sidecar_path(p12);
    // A non-empty directory stands where the sidecar goes, so deleting the stale sidecar fails
    // with "Is a directory". The refusal must still be the usual keystore_completed.
    fs::create_directories(side / "inside");

    auto reply = h.invoke("resume_certificate_request", args(p12));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, error_record("keystore_completed", "this keystore already holds an issued certificate; "
                                                               "there is nothing to complete"));
    // The directory and its contents are left as they were.
    EXPECT_TRUE(fs::is_directory(side / "inside"));
    // The failed deletion shows up only as one warning log that names the sidecar path.
    const auto logs = app->logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, shell::LogLevel::warn);
    EXPECT_EQ(logs[0].target, "vellum_plugin::commands::desktop");
    EXPECT_EQ(logs[0].message, fmt::format("cannot delete stale sidecar {}: Is a directory", side.string()));
}

// eHealth out of reach: the fetch ends pending at its first exchange, without a pause.
class UnreachableServices : public ResumeEtkCommands {
private:
    // Both service environments point at port 1 on the loopback address. The first exchange
    // therefore fails with a transport error instead of reaching eHealth.
    vellum::tests::ScopedEnv m_production{"VELLUM_SERVICES_PRODUCTION", "https://127.0.0.1:1"};
    vellum::tests::ScopedEnv m_acceptance{"VELLUM_SERVICES_ACCEPTANCE", "https://127.0.0.1:1"};
    // A fixed time zone makes the local stamps in file names convert to UTC the same way on every
    // machine.
    vellum::tests::ScopedEnv m_zone{"TZ", "Europe/Brussels"};
};

TEST_F(UnreachableServices, ResumeEndsPendingAndKeepsOrRebuildsTheSidecar)
{
    struct Case {
        std::string file_name;
        std::optional<std::string> sidecar;
        json pending; // the reply's "pending", without "path" and "publicKeyIdentifier"
    };
    // 2024-01-02T03:04:05.123456789Z, the modification time of files with names of no stamp.
    const timespec mtime{1704164645, 123456789};
    // With no sidecar, the record comes from the name and the keystore. A name "SSIN=… stamp"
    // gives the common name and SSIN, and its stamp read as Brussels time, one hour ahead of UTC
    // there, so 10:15:30 becomes 09:15:30. A name with no stamp takes the file's time. The
    // ".acc-p12" suffix selects acceptance, and other names select production. With a sidecar, its
    // own values win.
    const std::vector<Case> cases = {
        {"SSIN=85073003328 20250314-101530.p12",
         {},
         {{"commonName", "SSIN=85073003328"},
          {"ssin", "85073003328"},
          {"firstNames", ""},
          {"lastName", ""},
          {"automaticallyValidated", nullptr},
          {"environment", "production"},
          {"createdAt", "2025-03-14T09:15:30+00:00"}}},
        // Year 0000 in Brussels (local mean time, 17 min 30 s east) lies in year -1 in UTC, which
        // no RFC 3339 text holds: the name gives no stamp, the file's time stands in.
        {"SSIN=85073003328 00000101-000000.p12",
         {},
         {{"commonName", "SSIN=85073003328 00000101-000000"},
          {"ssin", "85073003328 00000101-000000"},
          {"firstNames", ""},
          {"lastName", ""},
          {"automaticallyValidated", nullptr},
          {"environment", "production"},
          {"createdAt", "2024-01-02T03:04:05.123456789+00:00"}}},
        {"mykey.acc-p12",
         {},
         {{"commonName", "mykey"},
          {"ssin", ""},
          {"firstNames", ""},
          {"lastName", ""},
          {"automaticallyValidated", nullptr},
          {"environment", "acceptance"},
          {"createdAt", "2024-01-02T03:04:05.123456789+00:00"}}},
        {"mykey",
         {},
         {{"commonName", "mykey"},
          {"ssin", ""},
          {"firstNames", ""},
          {"lastName", ""},
          {"automaticallyValidated", nullptr},
          {"environment", "production"},
          {"createdAt", "2024-01-02T03:04:05.123456789+00:00"}}},
        {"Dr Test 20250314-101530.acc-p12",
         sidecar_text(core::Environment::acceptance),
         {{"commonName", "Dr Test"},
          {"ssin", "85073003328"},
          {"firstNames", "Dr"},
          {"lastName", "Test"},
          {"automaticallyValidated", true},
          {"environment", "acceptance"},
          {"createdAt", "1970-01-01T00:00:00+00:00"}}},
    };
    // Identifier of a placeholder certificate for the pending keystores' key, which is what a
    // record rebuilt from the keystore carries.
    const std::string own_identifier = [] {
        auto placeholder = core::crypto::placeholder_certificate(keystores().key);
        return core::crypto::hex_upper(*core::crypto::compute_public_key_identifier(*placeholder));
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_name);
        const fs::path p12 = dir.file(c.file_name);
        const Bytes bytes = keystores().pending();
        ct::write_file(p12, bytes);
        // Sets both the access and the modification time, so names without a stamp fall back to
        // this mtime.
        const timespec times[2] = {mtime, mtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, p12.c_str(), times, 0), 0);
        const fs::path side = sidecar_path(p12);
        if (c.sidecar)
            write_text(side, *c.sidecar);

        auto reply = h.invoke("resume_certificate_request", args(p12));
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->ok) << reply->value.dump();
        const json& v = reply->value;
        // The unreachable service leaves the request pending as not_delivered, with the transport
        // error as detail.
        EXPECT_EQ(v.at("status"), "pending");
        EXPECT_EQ(v.at("reason"), "not_delivered");
        EXPECT_TRUE(v.at("detail").get<std::string>().starts_with("transport error: ")) << v.dump();
        // The expected object starts with "path" and then takes the case's fields in order.
        // ordered_json compares object members in order, so the reply's field order is checked
        // too.
        json expected = {{"path", p12.string()}};
        for (const auto& [key, value] : c.pending.items())
            expected[key] = value;
        json got = v.at("pending");
        // The identifier comes from the sidecar when one exists, otherwise from the keystore's
        // key. It is checked apart because it is not in the case table.
        EXPECT_EQ(got.at("publicKeyIdentifier"), c.sidecar ? "ABCDEF" : own_identifier);
        got.erase("publicKeyIdentifier");
        EXPECT_EQ(got, expected);

        // Resuming a pending request never rewrites the keystore.
        EXPECT_EQ(ct::read_file(p12), bytes);
        if (c.sidecar) {
            // An existing sidecar stays byte for byte as written.
            EXPECT_EQ(read_text(side), *c.sidecar);
        } else {
            // A missing sidecar is rebuilt from the keystore and written. It must read back with
            // the same name, identifier and creation time as the reply, and with automatic
            // validation off.
            auto record = core::flow::read_sidecar_json(read_text(side));
            ASSERT_TRUE(record) << record.error().message();
            EXPECT_EQ(record->common_name, c.pending.at("commonName"));
            EXPECT_EQ(record->public_key_identifier, own_identifier);
            EXPECT_FALSE(record->automatically_validated);
            EXPECT_EQ(core::rfc3339_utc(record->created_at), c.pending.at("createdAt"));
            // Masking with perms::all drops any special bits, so only owner read and write (0600)
            // may remain.
            EXPECT_EQ(fs::status(side).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        }
    }
    // Each case reports exactly one progress step, fetching_certificate, before the transport
    // failure.
    EXPECT_EQ(app->progress_steps(), std::vector<std::string>(cases.size(), "fetching_certificate"));
    EXPECT_TRUE(app->logs().empty());
}

// A sidecar that cannot be read or decoded hides nothing: the record is rebuilt from the keystore
// as for a missing one, the warning names the sidecar, and the sidecar stays as it is while the
// request is pending.
TEST_F(UnreachableServices, ResumeRebuildsTheRecordOfAnUnreadableSidecarAndLeavesIt)
{
    // Sidecars spoilt in several ways. The timestamp passed in is the creation time their text
    // would carry.
    const auto cases = testing::spoilt_sidecars(sidecar_text(core::Environment::production),
                                                "1970-01-01T00:00:00+00:00");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The app keeps its logs across iterations, so each case counts only the logs it adds.
        const std::size_t logged_before = app->logs().size();
        // The case index becomes the last digit of the day in the stamp, giving each case its own
        // keystore and sidecar.
        const fs::path p12 = dir.file(fmt::format("SSIN=85073003328 2025031{}-101530.p12", &c - cases.data()));
        ct::write_file(p12, keystores().pending());
        const fs::path side = sidecar_path(p12);
        write_text(side, c.text);

        auto reply = h.invoke("resume_certificate_request", args(p12));
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->ok) << reply->value.dump();
        EXPECT_EQ(reply->value.at("status"), "pending");
        EXPECT_EQ(reply->value.at("pending").at("commonName"), "SSIN=85073003328");
        EXPECT_EQ(reply->value.at("pending").at("lastName"), "");
        EXPECT_EQ(reply->value.at("pending").at("automaticallyValidated"), nullptr);
        // A spoilt sidecar is left untouched while the request is pending.
        EXPECT_EQ(read_text(side), c.text);
        // Each spoilt sidecar adds exactly one warning.
        const auto logs = app->logs();
        ASSERT_EQ(logs.size(), logged_before + 1);
        const auto& warning = logs.back();
        EXPECT_EQ(warning.level, shell::LogLevel::warn);
        // The warning names the sidecar and the cause, and ends by saying the request is resumed
        // from the keystore.
        EXPECT_TRUE(
            warning.message.starts_with("cannot read sidecar " + side.string() + ": io error: pending request: "))
            << warning.message;
        EXPECT_TRUE(warning.message.ends_with("; its request is resumed from its keystore")) << warning.message;
    }
}

// A sidecar that cannot be what it claims (a FIFO, 1 GiB) is unreadable: the record is
// rebuilt from the keystore, without waiting for a writer or reading the file.
TEST_F(UnreachableServices, ResumeRebuildsTheRecordOfAnOddSidecar)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path& side) { ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0); }},
        {"1 GiB sparse file",
         [](const fs::path& side) {
             const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             // Truncating to 1 << 30 bytes makes a 1 GiB sparse file without writing its data.
             ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
             ::close(fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p12 = dir.file(fmt::format("SSIN=85073003328 2025031{}-101530.p12", &c - cases));
        ct::write_file(p12, keystores().pending());
        const fs::path side = sidecar_path(p12);
        c.make(side);

        // ru_maxrss is the peak resident size in KiB on Linux. Its growth across the call is
        // capped at 16 MiB, far below the 1 GiB a full read would need.
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        auto reply = h.invoke("resume_certificate_request", args(p12));
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        // Timing and memory are printed for information only. Just the memory bound is asserted.
        std::printf("resume_certificate_request with a %s sidecar: %.2f ms, peak memory grew by %ld KiB\n", c.name,
                    elapsed.count(), after.ru_maxrss - before.ru_maxrss);
        EXPECT_LE(after.ru_maxrss - before.ru_maxrss, 16 * 1024);

        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->ok) << reply->value.dump();
        EXPECT_EQ(reply->value.at("status"), "pending");
        EXPECT_EQ(reply->value.at("pending").at("commonName"), "SSIN=85073003328");
        EXPECT_EQ(reply->value.at("pending").at("firstNames"), "");
        // What stands in the sidecar's place is not the command's to replace.
        EXPECT_FALSE(fs::is_regular_file(side) && fs::file_size(side) < 4096);
    }
}

// A file time that no RFC 3339 text holds (file systems of 64-bit times keep any) counts as
// unreadable: the rebuilt record is made now.
TEST_F(UnreachableServices, ResumeRebuildsWithTheCurrentTimeForAFileTimeNoRecordHolds)
{
    // /dev/shm is a tmpfs that usually keeps 64-bit file times. mkdtemp fills in the X's in place,
    // and the test is skipped if either step fails.
    std::string pattern = "/dev/shm/vellum-test-XXXXXX";
    if (!fs::is_directory("/dev/shm") || ::mkdtemp(pattern.data()) == nullptr)
        GTEST_SKIP() << "no /dev/shm";
    const fs::path shm = pattern;
    // Removes the temporary directory however the test ends, including GTEST_SKIP. The error_code
    // keeps the destructor from throwing.
    const struct RemovedAtTheEnd {
        fs::path path;
        ~RemovedAtTheEnd()
        {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{shm};
    // Year 10000, and 2^32 days after 2026, which a calendar of 32 bits of days reads as 2026.
    for (const std::time_t mtime : {std::time_t{253'402'300'800}, (std::time_t{1} << 32) * 86400 + 1'767'225'600}) {
        SCOPED_TRACE(mtime);
        // The same file name is reused, and its sidecar is removed at the end of each pass so the
        // next pass rebuilds it again.
        const fs::path p12 = shm / "mykey.p12";
        ct::write_file(p12, keystores().pending());
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p12.c_str(), times, 0), 0);
        struct stat st{};
        ASSERT_EQ(::stat(p12.c_str(), &st), 0);
        // Some file systems clamp or truncate such times, and then the case cannot be made.
        if (st.st_mtim.tv_sec != mtime)
            GTEST_SKIP() << "the file system keeps no such time";

        // The command's clock reading must fall between these two instants. before is floored to
        // whole seconds in case the rebuilt time drops sub-seconds.
        const auto before = std::chrono::system_clock::now();
        auto reply = h.invoke("resume_certificate_request", args(p12));
        const auto after = std::chrono::system_clock::now();
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->ok) << reply->value.dump();
        const auto created_at = core::parse_rfc3339(reply->value.at("pending").at("createdAt").get<std::string>());
        ASSERT_TRUE(created_at) << reply->value.dump();
        EXPECT_GE(*created_at, core::UtcInstant(std::chrono::floor<std::chrono::seconds>(before)));
        EXPECT_LE(*created_at, core::UtcInstant(after));
        // Even with the current time in place of the file's time, the rebuilt record is written as
        // a sidecar.
        EXPECT_TRUE(fs::is_regular_file(sidecar_path(p12)));
        fs::remove(sidecar_path(p12));
    }
    // Falling back to the current time is not logged as a warning.
    EXPECT_TRUE(app->logs().empty());
}

} // namespace
} // namespace vellum::plugin
