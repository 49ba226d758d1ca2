#include "core/keystore_name.h"

#include <cerrno>
#include <climits>

#include <unistd.h>

#include <fmt/format.h>

#include "core/civil_time.h"
#include "core/debug_text.h"
#include "core/text.h"

namespace vellum::core {

namespace {

// "%Y%m%d-%H%M%S": four digits of year, two of each of the others.
constexpr std::string_view stamp_pattern = "dddddddd-dddddd";

std::optional<unsigned> digits(std::string_view text)
{
    unsigned n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

std::optional<CivilTime> read_stamp(std::string_view stamp)
{
    if (stamp.size() != stamp_pattern.size() || stamp[8] != '-')
        return std::nullopt;
    const auto date = digits(stamp.substr(0, 8));
    const auto time = digits(stamp.substr(9));
    if (!date || !time)
        return std::nullopt;
    return CivilTime{
        static_cast<int>(*date / 10000), *date / 100 % 100, *date % 100, *time / 10000, *time / 100 % 100, *time % 100};
}

// The longest name a file system takes in the directory, in bytes.
std::size_t name_limit(const std::filesystem::path& dir)
{
    errno = 0;
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    // -1 without errno: no limit of its own; with errno: unknown. The usual limit in both cases.
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

} // namespace

std::string keystore_file_name(std::string_view common_name, std::chrono::sys_seconds created_at,
                               Environment environment)
{
    const CivilTime c = local_civil(created_at);
    return fmt::format("{} {:04}{:02}{:02}-{:02}{:02}{:02}{}", common_name, c.year, c.month, c.day, c.hour, c.minute,
                       c.second, keystore_extension(environment));
}

std::filesystem::path sidecar_path(const std::filesystem::path& keystore)
{
    std::filesystem::path p = keystore;
    p += std::string(sidecar_suffix);
    return p;
}

std::optional<Environment> keystore_name_environment(std::string_view file_name) noexcept
{
    // ".acc-p12" first: it ends with "p12" as well, though not with ".p12".
    for (const Environment e : {Environment::acceptance, Environment::production})
        if (file_name.ends_with(keystore_extension(e)))
            return e;
    return std::nullopt;
}

std::optional<KeystoreFileName> parse_keystore_file_name(std::string_view file_name)
{
    const auto environment = keystore_name_environment(file_name);
    if (!environment)
        return std::nullopt;
    const std::string_view stem = file_name.substr(0, file_name.size() - keystore_extension(*environment).size());
    const auto blank = stem.rfind(' ');
    if (blank == std::string_view::npos)
        return std::nullopt;
    const auto stamp = read_stamp(stem.substr(blank + 1));
    if (!stamp)
        return std::nullopt;
    const auto created_at = from_local_civil(*stamp);
    if (!created_at)
        return std::nullopt;
    return KeystoreFileName{std::string(stem.substr(0, blank)), *created_at};
}

Result<void> check_keystore_common_name(const std::filesystem::path& dir, std::string_view common_name,
                                        Environment environment)
{
    const auto refuse = [&](std::string_view reason) {
        return std::unexpected(CoreError::io(fmt::format(
            "the contract's common name {} cannot name a keystore file: {}", debug_quoted(common_name), reason)));
    };
    if (common_name.empty())
        return refuse("it is empty");
    if (common_name == "." || common_name == "..")
        return refuse("it is a directory reference");
    if (common_name.find('/') != std::string_view::npos)
        return refuse("it holds \"/\"");
    if (common_name.find('\0') != std::string_view::npos)
        return refuse("it holds a NUL character");
    // The sidecar, JSON, holds the name as well, and the listing reads UTF-8 names only.
    if (!text::is_utf8(common_name))
        return refuse("it is no valid UTF-8");
    const std::size_t longest = common_name.size() + 1 + stamp_pattern.size() + keystore_extension(environment).size() +
                                sidecar_suffix.size() + temporary_name_reserve;
    const std::size_t limit = name_limit(dir);
    if (longest > limit)
        return refuse(fmt::format("the names of its files would be up to {} bytes long, the keystore directory "
                                  "allows {}",
                                  longest, limit));
    return {};
}

} // namespace vellum::core
