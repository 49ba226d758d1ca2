/*
 * Reads a keystore file name shaped as a name, a blank, a date-time stamp and an extension. The
 * extension gives the environment, and the text after the last blank is the stamp, read as local
 * time. The rest is the name. read_stamp splits the stamp into a CivilTime, and from_local_civil
 * turns it into an instant, so a stamp that is ambiguous or skipped in the local zone makes the
 * whole name unreadable.
 */
#include "core/keystore_name.h"

#include "core/civil_time.h"

namespace vellum::core {

namespace {

std::optional<unsigned> digits(std::string_view text)
{
    unsigned n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Empty text gives 0, not none.
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

std::optional<CivilTime> read_stamp(std::string_view stamp)
{
    // The stamp must be exactly as long as keystore_stamp_pattern, with a dash at index 8 after
    // eight date digits.
    if (stamp.size() != keystore_stamp_pattern.size() || stamp[8] != '-')
        return std::nullopt;
    const auto date = digits(stamp.substr(0, 8));
    const auto time = digits(stamp.substr(9));
    if (!date || !time)
        return std::nullopt;
    // Fields are cut by division: date digits 12340506 give 1234, 5, 6, and time digits 70809 give
    // 7, 8, 9. Out-of-range values such as month 13 pass here and are refused later by
    // from_local_civil.
    return CivilTime{
        static_cast<int>(*date / 10000), *date / 100 % 100, *date % 100, *time / 10000, *time / 100 % 100, *time % 100};
}

} // namespace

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
    // Splitting at the last blank lets the name itself hold blanks.
    const auto blank = stem.rfind(' ');
    if (blank == std::string_view::npos)
        return std::nullopt;
    const auto stamp = read_stamp(stem.substr(blank + 1));
    if (!stamp)
        return std::nullopt;
    const auto created_at = from_local_civil(*stamp);
    if (!created_at)
        return std::nullopt;
    // The name is everything before that blank, and is empty when the file name begins with it.
    return KeystoreFileName{std::string(stem.substr(0, blank)), *created_at};
}

} // namespace vellum::core
