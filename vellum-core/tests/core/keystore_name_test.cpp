// The names of the keystore directory's files: written, read back and checked.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "core/keystore_name.h"
#include "scoped_env.h"

namespace vellum::core {
namespace {

class FileNameInBrussels : public ::testing::Test {
private:
    tests::ScopedEnv m_zone{"TZ", "Europe/Brussels"};
};

std::chrono::sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s)
{
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST_F(FileNameInBrussels, Table)
{
    struct Case {
        const char* name;
        std::optional<KeystoreFileName> expected;
    };
    const Case cases[] = {
        {"Dr Jan  Peeters 20250314-101530.p12", KeystoreFileName{"Dr Jan  Peeters", utc(2025, 3, 14, 9, 15, 30)}},
        {"Dr Jan  Peeters 20250314-101530.acc-p12", KeystoreFileName{"Dr Jan  Peeters", utc(2025, 3, 14, 9, 15, 30)}},
        {"SSIN=1 20250701-120000.p12", KeystoreFileName{"SSIN=1", utc(2025, 7, 1, 10, 0, 0)}},
        {" 20260101-000000.p12", KeystoreFileName{"", utc(2025, 12, 31, 23, 0, 0)}},
        // Summer time ends at 03:00 on 26 October 2025: 02:30 happens twice.
        {"x 20251026-023000.p12", std::nullopt},
        {"x 20251026-015959.p12", KeystoreFileName{"x", utc(2025, 10, 25, 23, 59, 59)}},
        {"x 20251026-030000.p12", KeystoreFileName{"x", utc(2025, 10, 26, 2, 0, 0)}},
        // Summer time starts at 02:00 on 30 March 2025: 02:30 never happens.
        {"x 20250330-023000.p12", std::nullopt},
        {"x 20250330-030000.p12", KeystoreFileName{"x", utc(2025, 3, 30, 1, 0, 0)}},
        {"x 20250314-101530.P12", std::nullopt},
        {"x 20250314-101530.p12.pending.json", std::nullopt},
        {"x20250314-101530.p12", std::nullopt},
        {"x 20250314.p12", std::nullopt},
        {"x 20250314-1015.p12", std::nullopt},
        {"x 20250314-101530x.p12", std::nullopt},
        {"x 20250230-101530.p12", std::nullopt},
        {"x 20251314-101530.p12", std::nullopt},
        {"x 20250314-251530.p12", std::nullopt},
        {"x .p12", std::nullopt},
        {".p12", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_keystore_file_name(c.name), c.expected);
    }
}

TEST(FileName, FollowsTheTzVariable)
{
    struct Case {
        const char* zone;
        const char* name;
        std::chrono::sys_seconds expected;
    };
    const Case cases[] = {
        {"UTC", "a 20250314-101530.p12", utc(2025, 3, 14, 10, 15, 30)},
        {"Asia/Tokyo", "a 20250314-101530.p12", utc(2025, 3, 14, 1, 15, 30)},
        {":Europe/Brussels", "a 20250710-170640.p12", utc(2025, 7, 10, 15, 6, 40)},
        // A POSIX rule rather than a zone name: the C library's own reading of TZ.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "a 20250710-170640.p12", utc(2025, 7, 10, 15, 6, 40)},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "a 20250314-101530.p12", utc(2025, 3, 14, 9, 15, 30)},
        {"<-03>3", "a 20250314-101530.p12", utc(2025, 3, 14, 13, 15, 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.name);
        const tests::ScopedEnv zone("TZ", c.zone);
        EXPECT_EQ(parse_keystore_file_name(c.name), (KeystoreFileName{"a", c.expected}));
    }
}

TEST(FileName, WrittenAndReadBackToTheSameInstant)
{
    struct Case {
        const char* zone;
        std::chrono::sys_seconds instant;
        const char* name;
    };
    const Case cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2025, 7, 10, 15, 6, 40), "Dr X 20250710-170640.acc-p12"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2025, 12, 31, 23, 30, 0), "Dr X 20260101-003000.acc-p12"},
        {"Europe/Brussels", utc(2025, 3, 30, 1, 0, 0), "Dr X 20250330-030000.acc-p12"},
        {"America/New_York", utc(2025, 11, 2, 7, 0, 0), "Dr X 20251102-020000.acc-p12"},
        {"UTC", utc(2026, 2, 3, 14, 5, 9), "Dr X 20260203-140509.acc-p12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tests::ScopedEnv zone("TZ", c.zone);
        const std::string name = keystore_file_name("Dr X", c.instant, Environment::acceptance);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(parse_keystore_file_name(name), (KeystoreFileName{"Dr X", c.instant}));
    }
}

TEST(FileName, SidecarAndEnvironmentOfANameFollowTheExtension)
{
    EXPECT_EQ(sidecar_path("/k/Dr X 20250710-170640.acc-p12"), "/k/Dr X 20250710-170640.acc-p12.pending.json");
    EXPECT_EQ(keystore_name_environment("a.acc-p12"), Environment::acceptance);
    EXPECT_EQ(keystore_name_environment("a.p12"), Environment::production);
    EXPECT_EQ(keystore_name_environment("a.ACC-P12"), std::nullopt);
    EXPECT_EQ(keystore_name_environment("a.p12.pending.json"), std::nullopt);
}

TEST(CommonNameCheck, NamesThatCannotBeKeystoreFiles)
{
    const std::filesystem::path dir = ::testing::TempDir();
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 0);
    // Blank, stamp, extension, ".pending.json" and the reserve of a temporary name.
    const auto fits = [&](Environment e) {
        return static_cast<std::size_t>(limit) - 1 - 15 - keystore_extension(e).size() - 13 - temporary_name_reserve;
    };
    const std::string refused = "io error: the contract's common name ";
    struct Case {
        std::string common_name;
        Environment environment;
        std::optional<std::string> error; // none: accepted
    };
    const Case cases[] = {
        {"SSIN=85073003328", Environment::production, std::nullopt},
        {"Dr Jan  Peeters \xc3\xa9 (UZ Gent)", Environment::acceptance, std::nullopt},
        {" .", Environment::production, std::nullopt},
        {"...", Environment::production, std::nullopt},
        {std::string(fits(Environment::production), 'x'), Environment::production, std::nullopt},
        {std::string(fits(Environment::acceptance), 'x'), Environment::acceptance, std::nullopt},
        {"", Environment::production, refused + "\"\" cannot name a keystore file: it is empty"},
        {".", Environment::production, refused + "\".\" cannot name a keystore file: it is a directory reference"},
        {"..", Environment::acceptance, refused + "\"..\" cannot name a keystore file: it is a directory reference"},
        {"SSIN=85073003328/dept", Environment::acceptance,
         refused + "\"SSIN=85073003328/dept\" cannot name a keystore file: it holds \"/\""},
        {"../../../outside/x", Environment::production,
         refused + "\"../../../outside/x\" cannot name a keystore file: it holds \"/\""},
        {"/", Environment::production, refused + "\"/\" cannot name a keystore file: it holds \"/\""},
        {std::string("a\0b", 3), Environment::production,
         refused + "\"a\\0b\" cannot name a keystore file: it holds a NUL character"},
        {"Dr \xff", Environment::production, refused + "\"Dr \xff\" cannot name a keystore file: it is no valid UTF-8"},
        {"Dr \xc3", Environment::production, std::string("")},
        {std::string(fits(Environment::production) + 1, 'x'), Environment::production,
         fmt::format("{}\"{}\" cannot name a keystore file: the names of its files would be up to {} bytes long, the "
                     "keystore directory allows {}",
                     refused, std::string(fits(Environment::production) + 1, 'x'), limit + 1, limit)},
        // The limit counts bytes: 2 for each "\xc3\xa9".
        {std::string(fits(Environment::acceptance) / 2 * 2 + 2, 'x').replace(0, 2, "\xc3\xa9"), Environment::acceptance,
         std::string("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.common_name.substr(0, 40));
        const auto checked = check_keystore_common_name(dir, c.common_name, c.environment);
        if (!c.error) {
            EXPECT_TRUE(checked) << checked.error().message();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind(), CoreErrorKind::io);
        if (!c.error->empty()) {
            EXPECT_EQ(checked.error().message(), *c.error);
        }
    }
}
} // namespace
} // namespace vellum::core
