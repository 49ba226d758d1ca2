// Keystore file names read back.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "core/keystore_name.h"
#include "scoped_env.h"
#include "utc_time.h"

namespace vellum::core {
namespace {

// Checks how parse_keystore_file_name reads "<name> <YYYYMMDD-HHMMSS>.p12" or ".acc-p12", taking
// the stamp as local time in the TZ zone and giving it as a UTC instant, and how
// keystore_name_environment reads the extension. This fixture holds a ScopedEnv for
// TZ=Europe/Brussels for the life of each test in it. The tests then cover winter and summer
// offsets, local times that are ambiguous or never happen, malformed stamps and other extensions.
class FileNameInBrussels : public ::testing::Test {
private:
    tests::ScopedEnv m_zone{"TZ", "Europe/Brussels"};
};

using vellum::tests::utc;

// 10:15:30 in March is winter time (UTC+1), so 09:15:30 UTC, and 12:00 in July is summer time
// (UTC+2), so 10:00 UTC. The name may be empty or hold double spaces, the extension is case
// sensitive, and impossible dates or hours give nullopt.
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

// The same stamp read under other zones: Tokyo is UTC+9, so 10:15:30 becomes 01:15:30 UTC. The
// rule "<-03>3" lies three hours behind UTC, so it becomes 13:15:30 UTC.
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
        // Declared inside the loop, so each row's TZ holds only for that iteration.
        const tests::ScopedEnv zone("TZ", c.zone);
        EXPECT_EQ(parse_keystore_file_name(c.name), (KeystoreFileName{"a", c.expected}));
    }
}

// Only the exact lower-case extensions map to an environment, and a name with anything after
// ".p12" maps to none.
TEST(FileName, EnvironmentOfANameFollowsTheExtension)
{
    EXPECT_EQ(keystore_name_environment("a.acc-p12"), Environment::acceptance);
    EXPECT_EQ(keystore_name_environment("a.p12"), Environment::production);
    EXPECT_EQ(keystore_name_environment("a.ACC-P12"), std::nullopt);
    EXPECT_EQ(keystore_name_environment("a.p12.pending.json"), std::nullopt);
}

} // namespace
} // namespace vellum::core
