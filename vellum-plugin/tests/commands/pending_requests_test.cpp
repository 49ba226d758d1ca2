// list_pending_requests and discard_pending_request over hand-made files in a temporary home.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <optional>

#include <chrono>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "core/keystore_name.h"
#include "core/rfc3339.h"
#include "crypto/certificate.h"
#include "crypto/keystore_writer.h"
#include "flow/pending.h"
#include "support/recording_app.h"
#include "support/spoilt_sidecars.h"
#include "test_support.h"

namespace vellum::plugin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using core::crypto::test::TempDir;

core::UtcInstant at(int y, unsigned mo, unsigned d, int h, int mi, int s)
{
    using namespace std::chrono;
    // E.g. at(2025, 6, 1, 8, 0, 0) is the instant the listing reports as
    // "2025-06-01T08:00:00+00:00".
    return core::UtcInstant{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s}};
}

void write_text(const fs::path& path, const std::string& text)
{
    // A temporary stream truncates the file and writes in binary, so no newline translation
    // happens; write errors are not checked.
    std::ofstream(path, std::ios::binary) << text;
}

// Fixes every identity field so listings can be compared exactly; only the common name, creation
// time and environment vary.
std::string sidecar_text(const std::string& common_name, core::UtcInstant created_at,
                         core::Environment environment = core::Environment::production)
{
    core::flow::SidecarRecord r;
    r.common_name = common_name;
    r.ssin = "85073100135";
    r.last_name = "Peeters";
    r.first_names = "Jan";
    r.public_key_identifier = "0A1B";
    r.created_at = created_at;
    r.environment = environment;
    r.automatically_validated = false;
    // The result is dereferenced unchecked. The created_at test later finds and replaces the
    // "+00:00" text this writer produces.
    return *core::flow::write_sidecar_json(r);
}

// Every entry below the directory with its kind and, for files, content; links as their target.
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> out;
    // The iterator does not follow directory symlinks by default, so a linked directory is
    // recorded as a link, not by its contents.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        // The symlink check comes first because is_directory follows links.
        if (it->is_symlink())
            out[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "dir";
        else {
            std::ifstream in(it->path(), std::ios::binary);
            // Whole file contents are stored, so comparing snapshots detects any change to any
            // byte.
            out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

class PendingRequests : public ::testing::Test {
protected:
    TempDir home;
    // The app is rooted at the temporary home and records logs; the harness shares it, so tests
    // can read warnings and change the home.
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>(home.path());
    testing::PluginHarness h{{}, app};
    // The keystore directory the commands use, below the home.
    fs::path dir = home.path() / "ehealth" / "keystore";

    void SetUp() override { fs::create_directories(dir); }

    // A keystore (its bytes do not matter here) and its sidecar.
    void pair(const std::string& name, core::UtcInstant created_at)
    {
        // The keystore's bytes are only a marker. The sidecar is the keystore's name plus
        // ".pending.json", and its common name is that file name.
        write_text(dir / name, "keystore " + name);
        write_text(dir / (name + ".pending.json"), sidecar_text(name, created_at));
    }

    json list()
    {
        auto reply = h.invoke("list_pending_requests");
        EXPECT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "no reply");
        // Without a reply the expectation has already failed, and a null json is returned so
        // callers can go on.
        return reply ? reply->value : json();
    }
    std::vector<std::string> listed_paths()
    {
        std::vector<std::string> out;
        for (const auto& p : list())
            out.push_back(p.at("path").get<std::string>());
        return out;
    }
    std::optional<shell::InvokeReply> discard(const std::string& path)
    {
        return h.invoke("discard_pending_request", {{"keystorePath", path}});
    }
    // Every recorded log must be a warning from the desktop commands' target. Messages are sorted
    // because their order is not fixed.
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> out;
        for (const auto& l : app->logs()) {
            EXPECT_EQ(l.level, shell::LogLevel::warn);
            EXPECT_EQ(l.target, "vellum_plugin::commands::desktop");
            out.push_back(l.message);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The shape of every failure reply in this file.
json error_record(const std::string& code, const std::string& message)
{
    return {{"code", code}, {"message", message}, {"retriesLeft", nullptr}, {"statusCodes", json::array()}};
}

TEST_F(PendingRequests, MissingDirectoryIsCreatedAndEmpty)
{
    // Removing the whole ehealth tree shows the listing recreates both directory levels.
    fs::remove_all(home.path() / "ehealth");
    EXPECT_EQ(list(), json::array());
    EXPECT_TRUE(fs::is_directory(dir));
    // The recreated directory is accessible to its owner only.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(app->logs().empty());
}

TEST_F(PendingRequests, NewestFirstStableAmongEqualTimes)
{
    // Creation times, not file-name stamps, set the order: Dr C (June 1), Dr B (March 1), Dr A
    // (January 1), then the two 2024 twins.
    pair("Dr B 20250301-100000.p12", at(2025, 3, 1, 9, 0, 0));
    pair("Dr A 20250101-100000.p12", at(2025, 1, 1, 9, 0, 0));
    pair("Dr C 20250601-100000.acc-p12", at(2025, 6, 1, 8, 0, 0));
    pair("Twin one.p12", at(2024, 1, 1, 0, 0, 0));
    pair("Twin two.p12", at(2024, 1, 1, 0, 0, 0));

    // The two requests of the same instant come in the order the directory lists their sidecars.
    std::vector<std::string> twins;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (name.starts_with("Twin") && name.ends_with(".pending.json"))
            twins.push_back((dir / name.substr(0, name.size() - 13)).string());
    }
    // Ties keep directory order, so the expected order of the twins is read from the directory
    // here rather than fixed.
    ASSERT_EQ(twins.size(), 2U);

    const auto reply = list();
    EXPECT_EQ(listed_paths(),
              (std::vector<std::string>{(dir / "Dr C 20250601-100000.acc-p12").string(),
                                        (dir / "Dr B 20250301-100000.p12").string(),
                                        (dir / "Dr A 20250101-100000.p12").string(), twins[0], twins[1]}));
    // commonName is the sidecar's value, which pair() set to the keystore's file name.
    EXPECT_EQ(reply.at(0), (json{{"path", (dir / "Dr C 20250601-100000.acc-p12").string()},
                                 {"commonName", "Dr C 20250601-100000.acc-p12"},
                                 {"ssin", "85073100135"},
                                 {"firstNames", "Jan"},
                                 {"lastName", "Peeters"},
                                 {"publicKeyIdentifier", "0A1B"},
                                 {"automaticallyValidated", false},
                                 {"environment", "production"},
                                 {"createdAt", "2025-06-01T08:00:00+00:00"}}));
    EXPECT_TRUE(app->logs().empty());
}

TEST_F(PendingRequests, EntriesThatAreNoPendingRequestAreLeftOut)
{
    pair("Good 20250101-000000.p12", at(2025, 1, 1, 0, 0, 0));
    TempDir elsewhere;
    write_text(elsewhere.file("target.p12"), "keystore elsewhere");
    write_text(elsewhere.file("side.json"), sidecar_text("linked", at(2025, 1, 2, 0, 0, 0)));

    // Warned about: no keystore beside the sidecar (a link does not count as one), and the name
    // that is only the suffix.
    write_text(dir / "Gone.p12.pending.json", sidecar_text("Gone", at(2025, 1, 3, 0, 0, 0)));
    // A keystore that is a symlink counts as missing, so this sidecar is warned about.
    fs::create_symlink(elsewhere.file("target.p12"), dir / "Linked keystore.p12");
    write_text(dir / "Linked keystore.p12.pending.json", sidecar_text("Linked", at(2025, 1, 4, 0, 0, 0)));
    // A sidecar named only by the suffix would stand for a keystore with an empty name.
    write_text(dir / ".pending.json", sidecar_text("", at(2025, 1, 6, 0, 0, 0)));
    // Left out silently: a directory named like a sidecar, the suffix in capitals, a sidecar
    // that is a link, and the files of a subdirectory.
    fs::create_directory(dir / "Folder.p12.pending.json");
    write_text(dir / "Folder.p12", "keystore");
    write_text(dir / "Caps.p12", "keystore");
    write_text(dir / "Caps.p12.PENDING.JSON", sidecar_text("Caps", at(2025, 1, 7, 0, 0, 0)));
    write_text(dir / "Via link.p12", "keystore");
    fs::create_symlink(elsewhere.file("side.json"), dir / "Via link.p12.pending.json");
    fs::create_directory(dir / "sub");
    // The ".." leads back into the keystore directory and down into sub, so the pair lands in the
    // subdirectory, which the listing does not descend into.
    pair("../keystore/sub/Deep 20250101-000000.p12", at(2025, 1, 8, 0, 0, 0));

    EXPECT_EQ(listed_paths(), (std::vector<std::string>{(dir / "Good 20250101-000000.p12").string()}));
    std::vector<std::string> expected{
        "skipping sidecar without keystore: " + (dir / "Gone.p12.pending.json").string(),
        "skipping sidecar without keystore: " + (dir / "Linked keystore.p12.pending.json").string(),
        "skipping sidecar without keystore: " + (dir / ".pending.json").string(),
    };
    std::sort(expected.begin(), expected.end());
    // Only the three sidecars without a regular keystore are warned about; the silently skipped
    // entries add no log.
    EXPECT_EQ(warnings(), expected);
}

// A sidecar that cannot be read hides no request: the pending keystore beside it is listed from
// what its name and file say (its key's identifier needs the password), the warning names the
// sidecar, and the sidecar stays as it is. A newer program's sidecar is listed so too.
TEST_F(PendingRequests, AnUnreadableSidecarHidesNoRequest)
{
    const std::string good = sidecar_text("Dr Test", at(2025, 1, 1, 0, 0, 0));
    // Each case holds a name, broken sidecar text and the fault text its warning must contain; two
    // sidecars claiming version 99 are added.
    auto cases = testing::spoilt_sidecars(good, "2025-01-01T00:00:00+00:00");
    cases.push_back({"version 99", testing::newer_sidecar(good), testing::newer_sidecar_refusal});
    cases.push_back(
        {"version 99 of another shape", R"({"version": 99, "request": {}})", testing::newer_sidecar_refusal});
    std::vector<std::string> expected_paths;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Newest first: the names' stamps tell the order.
        const std::string name = fmt::format("SSIN=85073003328 2025010{}-030405.p12", std::size(cases) - i);
        write_text(dir / name, "keystore");
        write_text(dir / (name + ".pending.json"), cases[i].text);
        expected_paths.push_back((dir / name).string());
    }
    const auto before = snapshot(dir);

    const json listed = list();
    ASSERT_EQ(listed.size(), std::size(cases));
    const auto got = warnings();
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string name = fs::path(expected_paths[i]).filename().string();
        const auto stamp = core::parse_keystore_file_name(name);
        ASSERT_TRUE(stamp);
        // Without a sidecar, commonName and ssin come from the file name, the names and key
        // identifier stay empty, and automaticallyValidated is null. The environment follows the
        // ".p12" suffix and createdAt the name's stamp.
        EXPECT_EQ(listed.at(i), (json{{"path", expected_paths[i]},
                                      {"commonName", "SSIN=85073003328"},
                                      {"ssin", "85073003328"},
                                      {"firstNames", ""},
                                      {"lastName", ""},
                                      {"publicKeyIdentifier", ""},
                                      {"automaticallyValidated", nullptr},
                                      {"environment", "production"},
                                      {"createdAt", core::rfc3339_utc(stamp->created_at)}}));
        const std::string side = expected_paths[i] + ".pending.json";
        // Warnings are sorted, so each case's warning is found by its prefix.
        const auto warning = std::ranges::find_if(got, [&](const std::string& w) {
            return w.starts_with("cannot read sidecar " + side + ": " + cases[i].fault);
        });
        ASSERT_NE(warning, got.end()) << cases[i].fault;
        EXPECT_TRUE(warning->ends_with("; its request is listed from its keystore")) << *warning;
    }
    // Listing must not rewrite, rename or delete any unreadable sidecar.
    EXPECT_EQ(snapshot(dir), before);
    // Each can be discarded as any pending request.
    for (const auto& path : expected_paths) {
        auto reply = discard(path);
        ASSERT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "no reply");
    }
    EXPECT_TRUE(fs::is_empty(dir));
}

// The temporary files a crash left beside a listed request go with the listing; those of a
// keystore that is no pending request stay for its own completion.
TEST_F(PendingRequests, AListingRemovesWhatACrashLeftOfTheRequestsWrites)
{
    pair("Dr A 20250101-100000.p12", at(2025, 1, 1, 9, 0, 0));
    const std::string k = (dir / "Dr A 20250101-100000.p12").string();
    // Temporary files are named after the target, plus a 16-hex-digit tag and ".tmp".
    write_text(k + ".0123456789abcdef.tmp", "final keystore, never renamed");
    write_text(k + ".pending.json.0123456789abcdef.tmp", "sidecar, never renamed");
    const std::string other = (dir / "Dr B 20250101-100000.p12").string();
    write_text(other, "issued keystore");
    write_text(other + ".0123456789abcdef.tmp", "final keystore of another");

    EXPECT_EQ(listed_paths(), std::vector<std::string>{k});
    EXPECT_FALSE(fs::exists(k + ".0123456789abcdef.tmp"));
    EXPECT_FALSE(fs::exists(k + ".pending.json.0123456789abcdef.tmp"));
    // Dr B has no sidecar and so is no pending request; its temporary file is left alone.
    EXPECT_TRUE(fs::exists(other + ".0123456789abcdef.tmp"));
    // The sidecar itself stays; only the stray temporary files go.
    EXPECT_TRUE(fs::exists(k + ".pending.json"));
}

TEST_F(PendingRequests, DiscardDeletesTheListedPairOnce)
{
    pair("Dr A 20250101-100000.p12", at(2025, 1, 1, 9, 0, 0));
    pair("Dr B 20250101-100000.acc-p12", at(2025, 1, 1, 9, 0, 1));
    const auto paths = listed_paths();
    ASSERT_EQ(paths.size(), 2U);
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        auto first = discard(path);
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->ok) << first->value.dump();
        // A successful discard replies with null.
        EXPECT_EQ(first->value, json(nullptr));
        // symlink_status makes even a dangling link count as still present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".pending.json")));
        auto second = discard(path);
        ASSERT_TRUE(second);
        EXPECT_FALSE(second->ok);
        // The pair is already gone, so a second discard is refused as no pending request.
        EXPECT_EQ(second->value, error_record("other", "not a pending request of this keystore directory: " + path));
    }
    EXPECT_EQ(list(), json::array());
}

// The program may stop between writing a request's final keystore and deleting its sidecar.
// The pair is then listed, but the keystore holds an issued certificate and the only copy of
// its key (and the ETK's): a discard deletes the sidecar alone. A pending keystore still goes.
TEST_F(PendingRequests, DiscardLeavesAnIssuedKeystoreWhoseSidecarStayed)
{
    namespace ct = core::crypto::test;
    // The lambda returns void so that ASSERT_TRUE can be used inside it.
    const auto write = [](const fs::path& path, std::vector<core::crypto::KeystoreEntry> entries) {
        const auto bytes = core::crypto::encode_keystore("pass word 1", entries);
        ASSERT_TRUE(bytes) << bytes.error().message();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    };
    const auto key = ct::ec_key();
    const auto etk_key = ct::ec_key();
    const auto certificate = ct::make_certificate(key, {.subject_cn = "SSIN=85073003328", .serial = 7});
    const auto etk = ct::make_certificate(etk_key, {.subject_cn = "SSIN=85073003328", .serial = 99});
    const fs::path pending = dir / "Dr A 20250101-100000.p12";
    const fs::path issued = dir / "Dr B 20250101-100000.p12";
    // Both keystores share one key. The pending one holds only a placeholder certificate; the
    // issued one holds a real certificate and an ETK entry named "99".
    write(pending, {{"Authentication", {}, key, *core::crypto::placeholder_certificate(key)}});
    write(issued, {{"Authentication", {}, key, certificate}, {"99", {certificate}, etk_key, etk}});
    for (const auto& p : {pending, issued})
        write_text(p.string() + ".pending.json", sidecar_text(p.filename().string(), at(2025, 1, 1, 9, 0, 0)));
    // The issued keystore's bytes are captured to prove the refused discard left them unchanged.
    const auto issued_bytes = snapshot(home.path()).at(fs::relative(issued, home.path()).string());

    auto reply = discard(issued.string());
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok) << "an issued keystore was discarded";
    EXPECT_EQ(reply->value, error_record("keystore_completed", "this keystore already holds an issued certificate; "
                                                               "there is nothing to complete"));
    EXPECT_EQ(snapshot(home.path()).at(fs::relative(issued, home.path()).string()), issued_bytes);
    // Though refused, the discard removed the stale sidecar, so the issued keystore is no longer
    // listed.
    EXPECT_FALSE(fs::exists(issued.string() + ".pending.json"));

    reply = discard(pending.string());
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok) << reply->value.dump();
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_EQ(list(), json::array());
}

// A discard waits while another window's command holds the keystore, and holds up no other
// command of its own window meanwhile, even with every worker of the run time taken.
TEST_F(PendingRequests, DiscardsWaitingForAnotherWindowHoldUpNothingElse)
{
    const std::string path = (dir / "Dr A 20250101-100000.p12").string();
    pair("Dr A 20250101-100000.p12", at(2025, 1, 1, 9, 0, 0));
    // Holding the claim plays the part of another window's command on this keystore.
    std::optional<ClaimedFile> other_window;
    if (auto claimed = claim_file(path))
        other_window.emplace(std::move(*claimed));
    ASSERT_TRUE(other_window);

    PluginOptions options;
    // With two workers and two discards started, every worker could be taken. The listing still
    // finishing shows a waiting discard does not hold up a worker.
    options.workers = 2;
    testing::PluginHarness window(std::move(options), app);
    std::vector<std::future<shell::InvokeReply>> discards;
    for (int i = 0; i < 2; ++i) {
        auto started = window.start("discard_pending_request", {{"keystorePath", path}});
        ASSERT_TRUE(started);
        discards.push_back(std::move(*started));
    }
    auto listing = window.start("list_pending_requests", json::object());
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the waiting discards hold up the listing";
    EXPECT_EQ(listing->get().value.size(), 1U);
    for (auto& d : discards)
        EXPECT_EQ(d.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "a discard did not wait";

    // Releasing the claim lets both discards run: one deletes the pair, the other finds it gone.
    other_window.reset();
    std::vector<bool> ok;
    for (auto& d : discards) {
        ASSERT_EQ(d.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        ok.push_back(d.get().ok);
    }
    std::sort(ok.begin(), ok.end());
    EXPECT_EQ(ok, (std::vector<bool>{false, true})) << "the request was not discarded exactly once";
    EXPECT_EQ(list(), json::array());
}

TEST_F(PendingRequests, DiscardAcceptsOtherSpellingsOfTheDirectory)
{
    const std::string name = "Dr A 20250101-100000.p12";
    for (const std::string& path : {dir.string() + "//" + name, dir.string() + "/./" + name,
                                    (home.path() / "ehealth" / "." / "keystore" / name).string()}) {
        SCOPED_TRACE(path);
        pair(name, at(2025, 1, 1, 9, 0, 0));
        auto reply = discard(path);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->ok) << reply->value.dump();
        EXPECT_TRUE(fs::is_empty(dir));
    }
}

TEST_F(PendingRequests, DiscardRefusesWhatIsNoPendingRequestOfTheDirectory)
{
    TempDir elsewhere;
    write_text(elsewhere.file("victim"), "not ours");
    write_text(elsewhere.file("x.p12"), "keystore");
    write_text(elsewhere.file("x.p12.pending.json"), "{}");
    fs::create_directory(home.path() / "other");
    write_text(home.path() / "other" / "x.p12", "keystore");
    write_text(home.path() / "other" / "x.p12.pending.json", "{}");
    fs::create_directory_symlink(dir, home.path() / "link-to-keystore");
    fs::create_directory_symlink(elsewhere.path(), dir / "link-elsewhere");

    write_text(dir / "No sidecar.p12", "keystore");
    write_text(dir / "Caps.P12", "keystore");
    write_text(dir / "Caps.P12.pending.json", "{}");
    fs::create_symlink(elsewhere.file("victim"), dir / "Linked.p12");
    write_text(dir / "Linked.p12.pending.json", "{}");
    write_text(dir / "Linked side.p12", "keystore");
    fs::create_symlink(elsewhere.file("victim"), dir / "Linked side.p12.pending.json");
    fs::create_directory(dir / "Folder.p12");
    write_text(dir / "Folder.p12" / "inside", "kept");
    write_text(dir / "Folder.p12.pending.json", "{}");
    write_text(dir / "Folder side.p12", "keystore");
    fs::create_directory(dir / "Folder side.p12.pending.json");
    pair("Real 20250101-100000.p12", at(2025, 1, 1, 9, 0, 0));
    fs::create_directory(dir / "Real 20250101-100000.p12.d");
    write_text(dir / "Real 20250101-100000.p12.d" / ".pending.json", "{}");

    const std::string d = dir.string();
    const std::string real = "Real 20250101-100000.p12";
    struct Case {
        const char* name;
        std::string path;
        std::string message; // empty: "not a pending request of this keystore directory: {path}"
    };
    // On POSIX a backslash is an ordinary file-name character, so this names a different file in
    // the directory.
    std::string backslashed = d + "\\" + real;
    // The embedded NUL would cut the name short at the C-string level, so the path must be refused
    // as a whole.
    std::string with_nul = d + "/" + real + std::string(1, '\0') + ".p12";
    const Case cases[] = {
        {"keystore without sidecar", d + "/No sidecar.p12", ""},
        {"another directory", (home.path() / "other" / "x.p12").string(), ""},
        {"outside the home", elsewhere.file("x.p12").string(), ""},
        {"a .. detour", d + "/../keystore/" + real, ""},
        {"a .. detour out", d + "/../../other/x.p12", ""},
        {"through a link to the directory", (home.path() / "link-to-keystore" / real).string(), ""},
        {"through a link inside the directory", d + "/link-elsewhere/x.p12", ""},
        {"relative path", "ehealth/keystore/" + real, ""},
        {"extension in capitals", d + "/Caps.P12", ""},
        {"no keystore extension", d + "/" + real + ".pending.json", ""},
        {"keystore that is a link", d + "/Linked.p12", ""},
        {"sidecar that is a link", d + "/Linked side.p12", ""},
        {"directory named like a keystore", d + "/Folder.p12", ""},
        {"sidecar that is a directory", d + "/Folder side.p12", ""},
        {"trailing separator", d + "/" + real + "/", ""},
        {"backslashes name another file here", backslashed, ""},
        {"NUL inside the name", with_nul, ""},
        {"empty", "", "invalid keystore path"},
        {"root", "/", "invalid keystore path"},
        {"ends in ..", d + "/..", "invalid keystore path"},
    };
    // Both trees must be unchanged after every case, so a refused path deletes nothing, not even a
    // link's target outside the home.
    const auto before = snapshot(home.path());
    const auto outside = snapshot(elsewhere.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = discard(c.path);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        const std::string message = c.message.empty() ? "not a pending request of this keystore directory: " + c.path
                                                      : c.message;
        EXPECT_EQ(reply->value, error_record("other", message));
        EXPECT_EQ(snapshot(home.path()), before);
        EXPECT_EQ(snapshot(elsewhere.path()), outside);
    }
}

TEST_F(PendingRequests, DiscardOfAMissingKeystoreReportsTheDeletion)
{
    write_text(dir / "Gone.p12.pending.json", "{}");
    auto reply = discard((dir / "Gone.p12").string());
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    // The keystore is missing, so its deletion fails with the OS error.
    EXPECT_EQ(reply->value, error_record("io", "io error: cannot delete " + (dir / "Gone.p12").string() +
                                                   ": No such file or directory"));
    // When the keystore cannot be deleted, the sidecar is kept.
    EXPECT_TRUE(fs::exists(dir / "Gone.p12.pending.json"));
}

TEST_F(PendingRequests, DirectoryErrorsOfBothCommands)
{
    // Both commands need the home first, so both fail with the same record before touching any
    // file.
    app->set_home_error("no home");
    for (const auto& [command, args] : {std::pair<std::string, json>{"list_pending_requests", json::object()},
                                        {"discard_pending_request", {{"keystorePath", (dir / "x.p12").string()}}}}) {
        SCOPED_TRACE(command);
        auto reply = h.invoke(command, args);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->value, error_record("other", "cannot locate home directory: no home"));
    }
    app->set_home(home.path());
    fs::remove_all(home.path() / "ehealth");
    // A regular file where the ehealth directory should be makes creating the keystore directory
    // fail, reported with code "io".
    write_text(home.path() / "ehealth", "a file where the directory should be");
    auto reply = h.invoke("list_pending_requests");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value.at("code"), "io");
}

// A sidecar far larger than any real one is not read: its request is listed from its keystore
// with the warning; a FIFO in a sidecar's place is no regular file and left out.
TEST_F(PendingRequests, OversizedOrOddSidecarsAreNotRead)
{
    pair("Good 20250101-000000.p12", at(2025, 1, 1, 0, 0, 0));
    write_text(dir / "Huge.p12", "keystore");
    const fs::path huge = dir / "Huge.p12.pending.json";
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Truncating to 1 << 30 bytes makes the sidecar look huge while storing almost nothing.
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0); // 1 GiB of holes
        ::close(fd);
    }
    write_text(dir / "Fifo.p12", "keystore");
    // A FIFO sidecar would block any read; it is dropped from the listing with no warning, as the
    // single expected warning shows.
    ASSERT_EQ(::mkfifo((dir / "Fifo.p12.pending.json").c_str(), 0600), 0);

    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    const auto listed = listed_paths();
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    std::printf("list_pending_requests with a 1 GiB sidecar: %.2f ms, peak memory grew by %ld KiB\n", elapsed.count(),
                after.ru_maxrss - before.ru_maxrss);
    // Bounding peak memory growth shows the 1 GiB sidecar was never read in.
    EXPECT_LE(after.ru_maxrss - before.ru_maxrss, 16 * 1024);

    // Huge is listed from its keystore; its fallback time puts it ahead of Good's 2025-01-01
    // sidecar time.
    EXPECT_EQ(listed,
              (std::vector<std::string>{(dir / "Huge.p12").string(), (dir / "Good 20250101-000000.p12").string()}));
    EXPECT_EQ(warnings(), (std::vector<std::string>{"cannot read sidecar " + huge.string() +
                                                    ": file is larger than 4194304 bytes; its request is listed "
                                                    "from its keystore"}));
}

// Every createdAt listed is RFC 3339 text; a sidecar whose created_at denotes an instant no such
// text holds (past year 9999 or before year 0000 once in UTC) is unreadable like any undecodable
// one: its keystore's file time stands in.
TEST_F(PendingRequests, CreatedAtOutsideWhatTheTextHoldsIsNotTaken)
{
    struct Case {
        const char* name;
        const char* created_at;
        const char* listed; // nullptr: unreadable
    };
    // 2024-01-02T03:04:05Z, the keystores' file time.
    const timespec mtime{1704164645, 0};
    // "last" shows the fraction cut to nanoseconds and the -01:00 offset applied, giving
    // 23:59:59.999999999 in UTC. "ordinary leap second" shows 23:59:60.5 rolling over to
    // 00:00:00.500 on the next day.
    const Case cases[] = {
        {"leap second", "9999-12-31T23:59:60Z", nullptr},
        {"west", "9999-12-31T23:30:00-01:00", nullptr},
        {"east", "0000-01-01T00:00:00+00:01", nullptr},
        {"far east", "0000-01-01T00:30:00.5+23:59", nullptr},
        {"last", "9999-12-31T22:59:59.999999999999-01:00", "9999-12-31T23:59:59.999999999+00:00"},
        {"first", "0000-01-01T23:59:00+23:59", "0000-01-01T00:00:00+00:00"},
        {"ordinary leap second", "2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.500+00:00"},
    };
    std::vector<std::string> expected_warnings;
    std::vector<std::string> expected_listed;
    for (const Case& c : cases) {
        const std::string keystore = std::string(c.name) + ".p12";
        write_text(dir / keystore, "keystore");
        // Access and modification times are both set, so an unreadable sidecar's fallback reads
        // this fixed keystore time.
        const timespec times[2] = {mtime, mtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / keystore).c_str(), times, 0), 0);
        std::string text = sidecar_text(c.name, at(2025, 1, 1, 0, 0, 0));
        // 25 is the length of the timestamp text being replaced; the sidecar writer produced
        // exactly this text for at(2025, 1, 1, 0, 0, 0).
        text.replace(text.find("2025-01-01T00:00:00+00:00"), 25, c.created_at);
        write_text(dir / (keystore + ".pending.json"), text);
        if (c.listed == nullptr) {
            expected_warnings.push_back("cannot read sidecar " + (dir / (keystore + ".pending.json")).string() +
                                        ": io error: pending request: bad created_at: input is out of range; its "
                                        "request is listed from its keystore");
            // A refused created_at falls back to the keystore's file time, as any undecodable
            // sidecar does.
            expected_listed.emplace_back("2024-01-02T03:04:05+00:00");
        } else {
            expected_listed.emplace_back(c.listed);
        }
    }
    std::vector<std::string> listed;
    for (const auto& p : list())
        listed.push_back(p.at("createdAt").get<std::string>());
    // Both lists are sorted, because listing order follows the times that vary per case.
    std::sort(listed.begin(), listed.end());
    std::sort(expected_listed.begin(), expected_listed.end());
    EXPECT_EQ(listed, expected_listed);
    std::sort(expected_warnings.begin(), expected_warnings.end());
    EXPECT_EQ(warnings(), expected_warnings);
}

} // namespace
} // namespace vellum::plugin
