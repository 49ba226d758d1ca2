// The names of the keystore directory's files: written, checked, and read from a path.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "core/keystore_name.h"
#include "keystore/names.h"
#include "scoped_env.h"
#include "utc_time.h"

namespace vellum::plugin {
namespace {

using vellum::tests::utc;

TEST(KeystoreNames, WrittenAndReadBackToTheSameInstant)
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
        // TZ is set per case, so the local stamp in the name depends on c.zone. For example,
        // 15:06:40 UTC in July under the CEST rule (+2) becomes 170640, and 23:30 UTC on 31
        // December (+1) rolls over to 20260101-003000.
        const vellum::tests::ScopedEnv zone("TZ", c.zone);
        const std::string name = keystore_file_name("Dr X", c.instant, core::Environment::acceptance);
        EXPECT_EQ(name, c.name);
        // Parsing must read the stamp back in the same zone to return the original instant. The
        // Brussels case is the moment clocks jump ahead (01:00 UTC reads as 03:00). The New York
        // case is the fall-back day, where 07:00 UTC reads as 02:00.
        EXPECT_EQ(core::parse_keystore_file_name(name), (core::KeystoreFileName{"Dr X", c.instant}));
    }
}

TEST(KeystoreNames, TheSidecarFollowsItsKeystore)
{
    // The sidecar path is the whole keystore path with ".pending.json" appended, directory
    // included.
    EXPECT_EQ(sidecar_path("/k/Dr X 20250710-170640.acc-p12"), "/k/Dr X 20250710-170640.acc-p12.pending.json");
}

// The name is the text after the last "/", and it comes back empty for a trailing slash, an empty
// path or a name that is not valid UTF-8. Only the lowercase ".acc-p12" ending counts as
// acceptance; ".ACC-P12", ".p12" and an empty name count as production.
TEST(KeystoreNames, NameAndEnvironmentFromThePath)
{
    struct Case {
        std::string path;
        std::string name;
        core::Environment environment;
    };
    const std::vector<Case> cases = {
        {"/home/u/ehealth/keystore/Dr X 20250314-101530.acc-p12", "Dr X 20250314-101530.acc-p12",
         core::Environment::acceptance},
        {"relative/mykey.p12", "mykey.p12", core::Environment::production},
        {"C:/forward/slashes/x.ACC-P12", "x.ACC-P12", core::Environment::production},
        {"dir/\xff.acc-p12", "", core::Environment::production},
        {"dir/", "", core::Environment::production},
        {"", "", core::Environment::production},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(keystore_name_text(c.path), c.name);
        EXPECT_EQ(environment_of_keystore_name(keystore_name_text(c.path)), c.environment);
    }
}

TEST(KeystoreNames, CommonNamesThatCannotNameKeystoreFiles)
{
    const std::filesystem::path dir = ::testing::TempDir();
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    // pathconf returns -1 when there is no limit or it fails, and the size_t arithmetic in fits
    // would then wrap.
    ASSERT_GT(limit, 0);
    // Blank, stamp, extension, ".pending.json" and the reserve of a temporary name.
    const auto fits = [&](core::Environment e) {
        // The terms are the blank, the 15-byte stamp, the extension, the 13 bytes of
        // ".pending.json" and the temporary-name reserve. With limit 255 and an 8-byte extension,
        // fits is 218 minus the reserve. A common name of exactly fits bytes is the longest that
        // is accepted.
        return static_cast<std::size_t>(limit) - 1 - 15 - core::keystore_extension(e).size() - 13 -
               temporary_name_reserve;
    };
    const std::string refused = "io error: the contract's common name ";
    struct Case {
        std::string common_name;
        core::Environment environment;
        // An empty string means the name must be refused, but its message is not compared.
        std::optional<std::string> error; // none: accepted
    };
    // Only exactly "." and ".." are directory references, so " ." and "..." are accepted. An
    // incomplete multi-byte sequence is refused like an invalid byte.
    const Case cases[] = {
        {"SSIN=85073003328", core::Environment::production, std::nullopt},
        {"Dr Jan  Peeters \xc3\xa9 (UZ Gent)", core::Environment::acceptance, std::nullopt},
        {" .", core::Environment::production, std::nullopt},
        {"...", core::Environment::production, std::nullopt},
        {std::string(fits(core::Environment::production), 'x'), core::Environment::production, std::nullopt},
        {std::string(fits(core::Environment::acceptance), 'x'), core::Environment::acceptance, std::nullopt},
        {"", core::Environment::production, refused + "\"\" cannot name a keystore file: it is empty"},
        {".", core::Environment::production,
         refused + "\".\" cannot name a keystore file: it is a directory reference"},
        {"..", core::Environment::acceptance,
         refused + "\"..\" cannot name a keystore file: it is a directory reference"},
        {"SSIN=85073003328/dept", core::Environment::acceptance,
         refused + "\"SSIN=85073003328/dept\" cannot name a keystore file: it holds \"/\""},
        {"../../../outside/x", core::Environment::production,
         refused + "\"../../../outside/x\" cannot name a keystore file: it holds \"/\""},
        {"/", core::Environment::production, refused + "\"/\" cannot name a keystore file: it holds \"/\""},
        {std::string("a\0b", 3), core::Environment::production,
         refused + "\"a\\0b\" cannot name a keystore file: it holds a NUL character"},
        {"Dr \xff", core::Environment::production,
         refused + "\"Dr \xff\" cannot name a keystore file: it is no valid UTF-8"},
        {"Dr \xc3", core::Environment::production, std::string("")},
        {std::string(fits(core::Environment::production) + 1, 'x'), core::Environment::production,
         fmt::format("{}\"{}\" cannot name a keystore file: the names of its files would be up to {} bytes long, the "
                     "keystore directory allows {}",
                     refused, std::string(fits(core::Environment::production) + 1, 'x'), limit + 1, limit)},
        // The limit counts bytes: 2 for each "\xc3\xa9".
        {std::string(fits(core::Environment::acceptance) / 2 * 2 + 2, 'x').replace(0, 2, "\xc3\xa9"),
         core::Environment::acceptance, std::string("")},
    };
    for (const Case& c : cases) {
        // The names that are fits bytes long would flood the trace, so only the first 40 bytes are
        // shown.
        SCOPED_TRACE(c.common_name.substr(0, 40));
        const auto checked = check_keystore_common_name(dir, c.common_name, c.environment);
        if (!c.error) {
            EXPECT_TRUE(checked) << checked.error().message();
            continue;
        }
        // ASSERT rather than EXPECT, because error() is only valid on a failed result.
        ASSERT_FALSE(checked);
        // Every refusal is of kind io, whatever its reason.
        EXPECT_EQ(checked.error().kind(), core::CoreErrorKind::io);
        if (!c.error->empty()) {
            EXPECT_EQ(checked.error().message(), *c.error);
        }
    }
}
} // namespace
} // namespace vellum::plugin
