#include "lib/command_table.h"

#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/recording_app.h"

namespace vellum::plugin {
namespace {

std::vector<std::string_view> command_names()
{
    std::vector<std::string_view> names;
    for (const auto& row : command_table())
        names.push_back(row.name);
    return names;
}

TEST(CommandMatch, EveryNameMatchesItsOwnRow)
{
    const auto table = command_table();
    ASSERT_EQ(table.size(), 15u);
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(match_command(row.name), &row);
        // A copy of the name, not the row's own bytes.
        EXPECT_EQ(match_command(std::string(row.name)), &row);
    }
}

TEST(CommandMatch, NamesLieInTheLengthBuckets)
{
    const std::set<std::size_t> buckets = {10, 12, 16, 17, 18, 19, 21, 23, 26};
    for (auto name : command_names())
        EXPECT_TRUE(buckets.contains(name.size())) << name;
}

TEST(CommandMatch, CaseTrailingBlankAndNearNamesAreUnknown)
{
    for (auto name : command_names()) {
        const std::string n(name);
        SCOPED_TRACE(n);
        for (std::size_t i = 0; i < n.size(); ++i) {
            if (!std::isalpha(static_cast<unsigned char>(n[i])))
                continue;
            std::string upper = n;
            upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
            EXPECT_EQ(nullptr, match_command(upper)) << upper;
        }
        EXPECT_EQ(nullptr, match_command(n + " "));
        EXPECT_EQ(nullptr, match_command(" " + n));
        EXPECT_EQ(nullptr, match_command(n + std::string(1, '\0')));
        EXPECT_EQ(nullptr, match_command("plugin:vellum|" + n));
        // Every proper prefix (including those that land in another bucket) is unknown.
        for (std::size_t len = 0; len < n.size(); ++len)
            EXPECT_EQ(nullptr, match_command(n.substr(0, len))) << n.substr(0, len);
    }
}

TEST(CommandMatch, EveryLengthFromZeroToForty)
{
    for (std::size_t len = 0; len <= 40; ++len) {
        SCOPED_TRACE(len);
        EXPECT_EQ(nullptr, match_command(std::string(len, 'x')));
        std::size_t known = 0;
        for (auto name : command_names()) {
            if (name.size() == len) {
                EXPECT_NE(nullptr, match_command(name)) << name;
                ++known;
            }
        }
        if (len < 10 || len > 26) {
            EXPECT_EQ(known, 0u);
        }
    }
}

TEST(CommandMatch, HandlerReturnsFalseForUnknownAndLeavesTheMessage)
{
    testing::PluginHarness h;
    bool answered = false;
    shell::InvokeMessage m(nlohmann::ordered_json::object(), h.app_ptr(), [&](shell::InvokeReply) { answered = true; });
    EXPECT_FALSE(plugin_invoke_handler(h.plugin(), "Submit_pin", m));
    EXPECT_FALSE(plugin_invoke_handler(h.plugin(), "submit_pin ", m));
    EXPECT_FALSE(plugin_invoke_handler(h.plugin(), "", m));
    EXPECT_FALSE(answered);
}

} // namespace
} // namespace vellum::plugin
