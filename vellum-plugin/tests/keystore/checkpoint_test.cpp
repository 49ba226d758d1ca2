// Checkpoints on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <openssl/evp.h>

#include "commands/outcome.h"
#include "core/keystore_name.h"
#include "crypto/certificate.h"
#include "crypto/keys.h"
#include "crypto/keystore_reader.h"
#include "flow/pending.h"
#include "keystore/checkpoint.h"
#include "keystore/directory.h"
#include "keystore/durable_write.h"
#include "keystore/final_keystore.h"
#include "keystore/names.h"
#include "scoped_env.h"
#include "support/recording_app.h"

namespace vellum::plugin {
namespace {

namespace fs = std::filesystem;
using core::crypto::Bytes;

// Fixture that gives each test its own home directory, made fresh in SetUp and removed whole in
// TearDown. A RecordingApp rooted at that directory makes checkpoints land under
// home/ehealth/keystore.
class Checkpoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place and creates the directory, so the pattern must be
        // a writable array, not a string literal.
        char pattern[] = "/tmp/vellum-checkpoint-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_home = pattern;
        m_app = std::make_shared<testing::RecordingApp>(m_home);
    }
    void TearDown() override { fs::remove_all(m_home); }

    // Builds a complete request with a freshly generated RSA-2048 key and with created_at taken
    // now at nanosecond precision. Tests that need two requests in the same second copy created_at
    // from one request to the other.
    static core::flow::CertificateRequest request(core::Environment environment)
    {
        core::flow::CertificateRequest r;
        r.identity.ssin = "85073003328";
        r.identity.first_names = "Anna";
        r.identity.last_name = "Peeters";
        r.common_name = "SSIN=85073003328";
        r.public_key_identifier = "00AA";
        r.key = *core::crypto::generate_rsa_2048();
        r.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
        r.automatically_validated = true;
        r.environment = environment;
        return r;
    }

    // The checkpoint's keystore, its claim given up as when its command ends.
    core::Result<fs::path> checkpoint_path(const core::flow::CertificateRequest& r, const core::SecretString& password)
    {
        // VELLUM_TRY returns the error when writing fails. On success the slot is a temporary that
        // is destroyed at the end of this statement, which is what gives up its claim.
        return VELLUM_TRY(write_checkpoint(*m_app, r, password)).path;
    }

    static Bytes read_all(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        // Reads raw bytes. A missing file yields an empty vector, which the comparisons would then
        // reject.
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    static unsigned mode_of(const fs::path& p)
    {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits, so a private file compares equal to 0600.
        return st.st_mode & 07777;
    }

    fs::path m_home;
    std::shared_ptr<testing::RecordingApp> m_app;
};

TEST_F(Checkpoints, PendingKeystoreAndSidecarPrivateToTheUser)
{
    const core::SecretString password("pass word");
    const auto submitted = request(core::Environment::acceptance);
    const auto path = checkpoint_path(submitted, password);
    ASSERT_TRUE(path) << path.error().message();

    // The checkpoint sits two levels below home. Its name is built from the common name,
    // created_at floored to whole seconds, and the environment.
    EXPECT_EQ(path->parent_path(), m_home / "ehealth" / "keystore");
    EXPECT_EQ(path->filename().string(),
              keystore_file_name(submitted.common_name, std::chrono::floor<std::chrono::seconds>(submitted.created_at),
                                 core::Environment::acceptance));
    // The acceptance environment gives the .acc-p12 ending.
    EXPECT_TRUE(path->filename().string().ends_with(".acc-p12"));
    // Both created directories are 0700, and both files below are 0600.
    EXPECT_EQ(mode_of(m_home / "ehealth"), 0700u);
    EXPECT_EQ(mode_of(m_home / "ehealth" / "keystore"), 0700u);
    EXPECT_EQ(mode_of(*path), 0600u);
    EXPECT_EQ(mode_of(sidecar_path(*path)), 0600u);
    // No .tmp file from either write remains beside them.
    EXPECT_FALSE(fs::exists(fs::path(path->string() + ".tmp")));
    EXPECT_FALSE(fs::exists(fs::path(sidecar_path(*path).string() + ".tmp")));

    const Bytes bytes = read_all(*path);
    // The keystore opens with the password it was written with and holds exactly the request's
    // key, as a pending keystore. Any other password fails as wrong_password, not as a parse
    // error.
    const auto contents = core::crypto::inspect_keystore_file(bytes, password.view());
    ASSERT_TRUE(contents) << contents.error().message();
    const auto* pending = std::get_if<core::crypto::PendingContents>(&*contents);
    ASSERT_NE(pending, nullptr) << "the checkpoint does not inspect as pending";
    EXPECT_EQ(EVP_PKEY_eq(pending->key.get(), submitted.key.get()), 1);
    const auto wrong = core::crypto::inspect_keystore_file(bytes, "other");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), core::CoreErrorKind::wrong_password);

    const Bytes side = read_all(sidecar_path(*path));
    // The sidecar holds the request as JSON. It reads back with the same common name and the same
    // validation flag.
    const auto record = core::flow::read_sidecar_json(
        std::string_view(reinterpret_cast<const char*>(side.data()), side.size()));
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->common_name, submitted.common_name);
    EXPECT_EQ(record->automatically_validated, std::optional<bool>(true));
}

TEST_F(Checkpoints, SameNameInTheSameSecondKeepsTheFirstRequest)
{
    const core::SecretString password("pw");
    auto first = request(core::Environment::production);
    auto second = request(core::Environment::production);
    // Copying the instant makes both requests want the same file name.
    second.created_at = first.created_at;
    const auto first_path = checkpoint_path(first, password);
    ASSERT_TRUE(first_path);
    const Bytes first_bytes = read_all(*first_path);
    // The second write must not replace the first. It takes another name and leaves the first file
    // exactly as it was, byte for byte.
    const auto second_path = checkpoint_path(second, password);
    ASSERT_TRUE(second_path);

    EXPECT_NE(*first_path, *second_path);
    EXPECT_EQ(read_all(*first_path), first_bytes);
    // The free name is the next second: with a stamp of 10:15:30, the second request is named as
    // if it were made at 10:15:31.
    EXPECT_EQ(second_path->filename().string(),
              keystore_file_name(second.common_name,
                                 std::chrono::floor<std::chrono::seconds>(second.created_at) + std::chrono::seconds(1),
                                 core::Environment::production));
    // The shifted name still parses, so the second request stays recognisable by its common name.
    const auto parsed = core::parse_keystore_file_name(second_path->filename().string());
    ASSERT_TRUE(parsed) << "the shifted name no longer reads back";
    EXPECT_EQ(parsed->common_name, second.common_name);
}

// Several instances of the program checkpointing the same name in the same second at once:
// each request keeps a keystore of its own, none written over another.
TEST_F(Checkpoints, SameNameInTheSameSecondAtOnceKeepsEveryRequest)
{
    const core::SecretString password("pw");
    constexpr std::size_t writers = 6;
    std::vector<core::flow::CertificateRequest> requests;
    // All six requests share the first one's instant but each has its own key. So a file holding
    // the wrong key would show that one writer overwrote another.
    for (std::size_t i = 0; i < writers; ++i) {
        requests.push_back(request(core::Environment::production));
        requests.back().created_at = requests.front().created_at;
    }
    std::vector<std::optional<fs::path>> paths(writers);
    {
        // The jthreads join when this block ends, so every write has finished before the paths are
        // read below.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < writers; ++i)
            threads.emplace_back([&, i] {
                // A failed write leaves its slot empty, and the ASSERT below reports that.
                if (auto p = checkpoint_path(requests[i], password))
                    paths[i] = *p;
            });
    }
    std::set<fs::path> distinct;
    for (std::size_t i = 0; i < writers; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(paths[i]);
        distinct.insert(*paths[i]);
        const auto contents = core::crypto::inspect_keystore_file(read_all(*paths[i]), password.view());
        ASSERT_TRUE(contents) << contents.error().message();
        const auto* pending = std::get_if<core::crypto::PendingContents>(&*contents);
        ASSERT_NE(pending, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(pending->key.get(), requests[i].key.get()), 1) << "another request's key in its file";
    }
    // Six distinct paths for six requests means no two writers took the same name.
    EXPECT_EQ(distinct.size(), writers);
}

TEST_F(Checkpoints, NameReadsBackToItsInstantUnderAPosixZoneRule)
{
    // The POSIX rule sets a zone one hour east of UTC, with summer time from the last Sunday of
    // March to the last Sunday of October.
    const vellum::tests::ScopedEnv zone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // The stamp set below, 15:06:40.250 UTC on 14 July, falls in summer time at UTC+2. The name
    // therefore reads 17:06:40, and the quarter second is dropped.
    auto submitted = request(core::Environment::acceptance);
    // 17:06:40 local summer time.
    submitted.created_at = std::chrono::sys_days{std::chrono::year{2026} / 7 / 14} + std::chrono::hours{15} +
                           std::chrono::minutes{6} + std::chrono::seconds{40} + std::chrono::milliseconds{250};
    const auto path = checkpoint_path(submitted, core::SecretString("pw"));
    // The ternary lets the name be parsed before the ASSERT without ever dereferencing a failed
    // path.
    const auto parsed = path ? core::parse_keystore_file_name(path->filename().string()) : std::nullopt;
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(path->filename(), "SSIN=85073003328 20260714-170640.acc-p12");
    ASSERT_TRUE(parsed);
    // Parsing the local-time name back through the same zone must give the request's instant
    // floored to seconds.
    EXPECT_EQ(parsed->created_at, std::chrono::floor<std::chrono::seconds>(submitted.created_at));
}

TEST_F(Checkpoints, CommonNameThatCannotNameAFileWritesNothing)
{
    // Each of these names is refused before any file is written: one with a slash, a
    // parent-directory path, ".." alone, and the empty string.
    for (const std::string common_name : {"SSIN=85073003328/dept", "../../../outside/x", "..", ""}) {
        SCOPED_TRACE(common_name);
        auto submitted = request(core::Environment::production);
        submitted.common_name = common_name;
        const auto path = checkpoint_path(submitted, core::SecretString("pw"));
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().kind(), core::CoreErrorKind::io);
        EXPECT_TRUE(path.error().message().starts_with("io error: the contract's common name "))
            << path.error().message();
    }
    // The keystore directory is still created, but it stays empty.
    EXPECT_TRUE(fs::is_empty(m_home / "ehealth" / "keystore"));
    // The two entries are ehealth and ehealth/keystore, and there is nothing else anywhere under
    // home.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(m_home), {}), 2) << "only ehealth/keystore";
}

TEST_F(Checkpoints, KeystoreDirectoryUnusableBeforeAnythingIsSubmitted)
{
    // A plain file where the directory "ehealth" belongs.
    std::ofstream(m_home / "ehealth") << "not a directory";
    // check_checkpoint_name tests the directory and the name without writing a checkpoint.
    const auto refused = check_checkpoint_name(*m_app, "SSIN=85073003328", core::Environment::production);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "io error: cannot use the keystore directory: cannot create " +
                                             (m_home / "ehealth" / "keystore").string() + ": Not a directory");
    fs::remove(m_home / "ehealth");
    // With the blocking file gone, the directory can be created and the same name passes.
    EXPECT_TRUE(check_checkpoint_name(*m_app, "SSIN=85073003328", core::Environment::production));
    // A name holding "/" fails with a message that quotes both the name and the offending
    // character.
    const auto bad_name = check_checkpoint_name(*m_app, "a/b", core::Environment::production);
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().message(),
              "io error: the contract's common name \"a/b\" cannot name a keystore file: it holds \"/\"");
}

TEST_F(Checkpoints, TheKeystoreDialogOpensInTheKeystoreDirectoryWhenItIsThere)
{
    const fs::path dir = m_home / "ehealth" / "keystore";
    // Nothing yet, then "ehealth" alone, then a plain file in the directory's place.
    EXPECT_EQ(keystore_dialog_folder(*m_app), m_home);
    fs::create_directory(m_home / "ehealth");
    EXPECT_EQ(keystore_dialog_folder(*m_app), m_home);
    std::ofstream(dir) << "not a directory";
    EXPECT_EQ(keystore_dialog_folder(*m_app), m_home);
    fs::remove(dir);
    fs::create_directory(dir);
    EXPECT_EQ(keystore_dialog_folder(*m_app), dir);
    // A directory by way of a link counts, as the keystore commands follow it too.
    fs::rename(dir, m_home / "ehealth" / "elsewhere");
    // The link is relative, so it resolves to ehealth/elsewhere beside it.
    fs::create_directory_symlink("elsewhere", dir);
    EXPECT_EQ(keystore_dialog_folder(*m_app), dir);
    // The three entries are ehealth, its elsewhere directory and the link, which the iterator does
    // not follow. Asking for the folder created nothing.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(m_home), {}), 3) << "the dialog's folder made nothing";
    m_app->set_home_error("no home directory");
    // Without a home directory the function returns an empty path.
    EXPECT_EQ(keystore_dialog_folder(*m_app), fs::path());
}

TEST_F(Checkpoints, NoFreeNameLeavesEveryOtherKeystoreAlone)
{
    const core::SecretString password("pw");
    const auto submitted = request(core::Environment::production);
    const fs::path dir = m_home / "ehealth" / "keystore";
    fs::create_directories(dir);
    const auto stamp = std::chrono::floor<std::chrono::seconds>(submitted.created_at);
    // Every name from the request's own second up to max_checkpoint_shift seconds later is taken.
    // That makes max_checkpoint_shift + 1 candidate names, and none of them is free.
    for (int i = 0; i <= max_checkpoint_shift; ++i) {
        const fs::path taken = dir / keystore_file_name(submitted.common_name, stamp + std::chrono::seconds(i),
                                                        core::Environment::production);
        // Every other one holds only a sidecar: that name is taken as well.
        std::ofstream(i % 2 == 0 ? taken : sidecar_path(taken)) << "other request";
    }
    const auto path = checkpoint_path(submitted, password);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind(), core::CoreErrorKind::io);
    // The error is reported as io and ends with the text of EEXIST.
    EXPECT_TRUE(path.error().message().ends_with(": File exists")) << path.error().message();
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        ++files;
        // Each existing file still holds "other request", so no attempt truncated or replaced one.
        EXPECT_EQ(read_all(entry.path()), Bytes({'o', 't', 'h', 'e', 'r', ' ', 'r', 'e', 'q', 'u', 'e', 's', 't'}))
            << entry.path();
    }
    // No file was added either: the count is exactly the files made above.
    EXPECT_EQ(files, static_cast<std::size_t>(max_checkpoint_shift) + 1);
}

// The checkpoint is written before the request is sent: a checkpoint that cannot be written
// whole leaves nothing behind, not even its keystore.
TEST_F(Checkpoints, ASidecarThatCannotBeWrittenTakesItsKeystoreWithIt)
{
    auto submitted = request(core::Environment::production);
    submitted.identity.last_name = "Pe\xFFters"; // no UTF-8: the sidecar cannot be encoded
    const auto path = checkpoint_path(submitted, core::SecretString("pw"));
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind(), core::CoreErrorKind::io);
    // Serializing the sidecar fails, and the keystore already written for this checkpoint is
    // removed along with it.
    EXPECT_TRUE(path.error().message().starts_with("io error: pending request: cannot serialize"))
        << path.error().message();
    // Nothing of the failed checkpoint is left in the directory.
    EXPECT_TRUE(fs::is_empty(m_home / "ehealth" / "keystore"));
}

// eHealth's answer goes into the sidecar written before the request was sent; a rewrite that
// fails keeps that sidecar, which is enough to resume the request.
TEST_F(Checkpoints, TheAnswerIsRecordedInTheSidecar)
{
    const core::SecretString password("pw");
    auto before = request(core::Environment::production);
    // Before the answer the validation flag is unknown, and the sidecar records it as null.
    before.automatically_validated.reset();
    auto slot = write_checkpoint(*m_app, before, password);
    ASSERT_TRUE(slot) << slot.error().message();
    const fs::path side = sidecar_path(slot->path);
    const auto read_side = [&] {
        const Bytes bytes = read_all(side);
        return core::flow::read_sidecar_json(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    };
    EXPECT_EQ(read_side()->automatically_validated, std::nullopt);

    auto answered = before;
    answered.automatically_validated = false;
    answered.warnings.push_back({"ANTI_PATTERN", "m", std::nullopt});
    // record_answer rewrites the sidecar with the answer's flag and warnings. It also updates
    // slot->record to match what was written, as the next check shows.
    record_answer(*slot, answered, *m_app);
    const auto recorded = read_side();
    ASSERT_TRUE(recorded) << recorded.error().message();
    EXPECT_EQ(*recorded, slot->record);
    EXPECT_EQ(recorded->automatically_validated, std::optional<bool>(false));
    ASSERT_EQ(recorded->warnings.size(), 1u);
    // A successful rewrite logs nothing.
    EXPECT_TRUE(m_app->logs().empty());

    answered.identity.last_name = "Pe\xFFters";
    // This answer cannot be serialized, and the test ignores any result of the call. The failure
    // shows only as one warning log, while the earlier sidecar stays unchanged.
    record_answer(*slot, answered, *m_app);
    EXPECT_EQ(*read_side(), *recorded);
    const auto logs = m_app->logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, shell::LogLevel::warn);
    EXPECT_TRUE(logs[0].message.starts_with("io error: pending request: cannot serialize")) << logs[0].message;
}

// A checkpoint of a request eHealth does not hold goes, keystore first: a keystore that cannot
// be removed keeps its sidecar, so that the request stays listed for the user to discard.
TEST_F(Checkpoints, RemovedCheckpointsTakeTheKeystoreFirst)
{
    const core::SecretString password("pw");
    auto slot = write_checkpoint(*m_app, request(core::Environment::production), password);
    ASSERT_TRUE(slot) << slot.error().message();
    // A normal removal empties the directory and logs nothing.
    remove_checkpoint(*slot, *m_app);
    EXPECT_TRUE(fs::is_empty(m_home / "ehealth" / "keystore"));
    EXPECT_TRUE(m_app->logs().empty());

    // A directory in the keystore's place cannot be deleted as a file, so removal stops there. The
    // sidecar beside it must survive, and one message is logged.
    fs::create_directory(slot->path);
    std::ofstream(sidecar_path(slot->path)) << "{}";
    remove_checkpoint(*slot, *m_app);
    EXPECT_TRUE(fs::exists(sidecar_path(slot->path)));
    const auto logs = m_app->logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, fmt::format("cannot delete pending keystore {}: Is a directory", slot->path.string()));
}

TEST_F(Checkpoints, IssuedOutcomeRemovesOnlyASidecarFile)
{
    // Three things can sit beside the keystore: nothing, a sidecar file, or an empty directory
    // under the sidecar's name.
    enum class Beside { nothing, file, empty_directory };
    struct Case {
        const char* name;
        Beside beside;
        bool kept;
        std::string warning; // the message logged, empty for none
    };
    const fs::path dir = m_home / "ehealth" / "keystore";
    fs::create_directories(dir);
    const Case cases[] = {
        {"no sidecar", Beside::nothing, false, ""},
        {"sidecar file", Beside::file, false, ""},
        {"empty directory in the sidecar's place", Beside::empty_directory, true, ": Is a directory"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Numbering keeps each case's keystore name distinct within the same directory.
        const fs::path p12 = dir / fmt::format("Dr Test {}.p12", ++n);
        const fs::path side = sidecar_path(p12);
        std::ofstream(p12) << "checkpoint";
        if (c.beside == Beside::file)
            std::ofstream(side) << "{}";
        if (c.beside == Beside::empty_directory)
            fs::create_directory(side);
        const std::size_t logs_before = m_app->logs().size();

        auto key = core::crypto::generate_rsa_2048();
        ASSERT_TRUE(key);
        auto certificate = core::crypto::placeholder_certificate(*key);
        ASSERT_TRUE(certificate);
        core::flow::IssuedKeystore issued;
        issued.keystore = {'f', 'i', 'n', 'a', 'l'};
        issued.public_key_identifier = "00AA";
        issued.certificate = std::move(*certificate);
        core::flow::SidecarRecord record;
        // finish_outcome writes the issued keystore bytes over p12 and then handles the sidecar.
        const auto outcome = finish_outcome(std::move(issued), p12, record, *m_app);
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(read_all(p12), Bytes({'f', 'i', 'n', 'a', 'l'}));
        // symlink_status checks the name itself. A missing sidecar is fine and a sidecar file is
        // deleted. An empty directory is kept even though it could be removed, and a warning is
        // logged.
        EXPECT_EQ(fs::exists(fs::symlink_status(side)), c.kept);
        const auto logs = m_app->logs();
        // Only the directory case logs, once, with the error text of the failed deletion.
        ASSERT_EQ(logs.size() - logs_before, c.warning.empty() ? 0u : 1u);
        if (!c.warning.empty()) {
            EXPECT_EQ(logs.back().level, shell::LogLevel::warn);
            EXPECT_EQ(logs.back().target, "vellum_plugin::commands::desktop");
            EXPECT_EQ(logs.back().message, fmt::format("cannot delete sidecar {}{}", side.string(), c.warning));
        }
    }
}

// A directory where others may write (0777, as a shared folder can be): whatever another user
// put beside the target in advance, under the old fixed ".tmp" name or as a link, is never
// written through, and the new file is the user's, 0600, even under a permissive umask.
TEST_F(Checkpoints, PlantedTemporaryFilesAreNeverUsed)
{
    const fs::path dir = m_home / "shared";
    fs::create_directory(dir);
    // perms::all gives the directory mode 0777, so any user could have placed files in it.
    fs::permissions(dir, fs::perms::all);
    const fs::path elsewhere = m_home / "elsewhere";
    std::ofstream(elsewhere) << "not yours";
    struct Case {
        const char* name;
        bool link;
    };
    for (const Case c : {Case{"planted file", false}, Case{"planted link", true}}) {
        SCOPED_TRACE(c.name);
        // fmt prints the bool as false or true, so the two cases use "Dr X false.p12" and "Dr X
        // true.p12".
        const fs::path target = dir / fmt::format("Dr X {}.p12", c.link);
        const fs::path planted = target.string() + ".tmp";
        if (c.link) {
            // The link points at a file outside the directory; writing through the link would
            // change that file.
            fs::create_symlink(elsewhere, planted);
        } else {
            std::ofstream(planted) << "planted";
            ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
            if (::geteuid() == 0) {
                // When running as root, the planted file is given to another uid and gid, so it
                // belongs to a different user than the test.
                ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
            }
        }
        struct stat planted_before{};
        ASSERT_EQ(::lstat(planted.c_str(), &planted_before), 0);

        const Bytes bytes{1, 2, 3, 4};
        // A umask of 0 during the write shows that the 0600 mode comes from the write itself, not
        // from the umask.
        const mode_t old_umask = ::umask(0);
        const auto written = write_file_atomically(target, bytes);
        ::umask(old_umask);
        ASSERT_TRUE(written) << written.error();

        EXPECT_EQ(read_all(target), bytes);
        struct stat st{};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        // A different inode means the target is a new file, not the planted file renamed or
        // reused.
        EXPECT_NE(st.st_ino, planted_before.st_ino);
        // What was planted is left as it was, and nothing else stays behind.
        struct stat planted_after{};
        ASSERT_EQ(::lstat(planted.c_str(), &planted_after), 0);
        EXPECT_EQ(planted_after.st_ino, planted_before.st_ino);
        EXPECT_EQ(planted_after.st_size, planted_before.st_size);
        EXPECT_EQ(read_all(elsewhere), (Bytes{'n', 'o', 't', ' ', 'y', 'o', 'u', 'r', 's'}));
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().string().starts_with(target.string()))
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        // Only the target and the untouched planted name begin with the target's name. The write's
        // own temporary file is gone.
        EXPECT_EQ(names, (std::vector<std::string>{target.filename().string(), planted.filename().string()}));
    }
}

// The names in the directory that begin with the target's, sorted.
std::vector<std::string> names_beside(const fs::path& target)
{
    std::vector<std::string> names;
    // Matching on the start of the file name lists temporary files such as name.<hex>.tmp together
    // with the target.
    for (const auto& e : fs::directory_iterator(target.parent_path()))
        if (e.path().filename().string().starts_with(target.filename().string()))
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A write that cannot end takes its temporary file with it, and names its target: here the
// rename fails, a directory standing at the final keystore's name.
TEST_F(Checkpoints, AFailedFinalWriteLeavesNoTemporaryFileAndNamesItsTarget)
{
    const fs::path dir = m_home / "ehealth" / "keystore";
    const fs::path target = dir / "Dr Test 20250314-101530.p12";
    // A non-empty directory at the target's name makes the final rename fail.
    fs::create_directories(target / "inside");
    core::flow::IssuedKeystore issued;
    issued.keystore = {'f', 'i', 'n', 'a', 'l'};
    const auto written = write_keystore_atomically(issued, target);
    ASSERT_FALSE(written);
    // The message names the target path, not the temporary file.
    EXPECT_EQ(written.error().message(), "io error: cannot write " + target.string() + ": Is a directory");
    // Only the directory remains under the target's name; the temporary file was removed.
    EXPECT_EQ(names_beside(target), std::vector<std::string>{target.filename().string()});
}

// What a crash left of a write (a temporary file of the keystore, its sidecar or its ETK key)
// goes; nothing else does: no other name, no link, nothing a running write holds.
TEST_F(Checkpoints, TemporaryFilesACrashLeftGoAndNothingElse)
{
    const fs::path dir = m_home / "ehealth" / "keystore";
    fs::create_directories(dir);
    const fs::path elsewhere = m_home / "elsewhere";
    std::ofstream(elsewhere) << "not a temporary file";
    const std::string k = (dir / "Dr Test 20250314-101530.p12").string();
    std::ofstream(k) << "keystore";
    // These are the temporary names the cleanup recognises. Each is the keystore's name,
    // optionally followed by .pending.json or .etk-pending, then a dot, exactly sixteen lowercase
    // hex digits, and .tmp.
    const std::vector<std::string> left = {k + ".0123456789abcdef.tmp", k + ".pending.json.fedcba9876543210.tmp",
                                           k + ".etk-pending.00112233445566aa.tmp"};
    // Each of these differs from that form in one way, and each must be left alone. The
    // differences are: uppercase hex, fifteen or seventeen digits, text after .tmp, no digits, a
    // longer base name, another infix, or another keystore.
    const std::vector<std::string> kept = {
        k + ".0123456789ABCDEF.tmp",
        k + ".0123456789abcde.tmp",
        k + ".0123456789abcdef0.tmp",
        k + ".0123456789abcdef.tmp.x",
        k + ".tmp",
        k + "x.0123456789abcdef.tmp",
        k + ".pending.json",
        k + ".etk-pending",
        k + ".other.0123456789abcdef.tmp",
        (dir / "Other.p12.0123456789abcdef.tmp").string(),
    };
    for (const auto& name : left)
        std::ofstream(name) << "left";
    for (const auto& name : kept)
        std::ofstream(name) << "kept";
    // A link, a directory and a file a running write holds, each under a temporary file's name.
    const std::string link = k + ".1111111111111111.tmp";
    fs::create_symlink(elsewhere, link);
    const std::string directory = k + ".2222222222222222.tmp";
    fs::create_directory(directory);
    const std::string held = k + ".3333333333333333.tmp";
    std::ofstream(held) << "being written";
    // An exclusive flock stands in for a write still running. The cleanup must leave a file locked
    // this way in place.
    const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    remove_left_keystore_temporaries(k);
    for (const auto& name : left)
        EXPECT_FALSE(fs::exists(fs::symlink_status(name))) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name))) << name;
    // The link, the directory and the held file all survive even though their names match, and the
    // file the link points at is untouched.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_TRUE(fs::is_regular_file(held));
    EXPECT_TRUE(fs::is_regular_file(elsewhere));
    ::close(holder);

    // A later write of the keystore removes one of its own, and the held one once its write ended.
    std::ofstream(left[0]) << "left";
    // Writing the keystore removes the recreated leftover. Once close has released its lock, the
    // formerly held file is removed as well.
    ASSERT_TRUE(write_file_atomically(k, Bytes{1, 2, 3}));
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_FALSE(fs::exists(held));
    EXPECT_EQ(read_all(k), (Bytes{1, 2, 3}));
    // The link is never removed.
    EXPECT_TRUE(fs::is_symlink(link));
}

} // namespace
} // namespace vellum::plugin
