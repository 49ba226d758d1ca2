/*
 * Tests the command lookup that the plug-in's invoke handler dispatches through. match_command
 * takes a name and returns a pointer to its own row in command_table(), or nullptr when no row has
 * exactly that name. The tests loop over the table's names and feed each one, and altered copies
 * of it, back through the lookup. plugin_invoke_handler is checked to decline unknown names
 * without replying. The last test pins each row's fields and their order against a hand-written
 * table, so any command added, removed or moved must be changed in both places.
 */
#include "dispatch/command_table.h"

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_app.h"

namespace vellum::plugin {
namespace {

// Collects the names in table order, so the match tests can loop over them without touching the
// other row fields.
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
    // There are 15 commands, the same count as the expected table in RowsFollowTheDocumentedTable,
    // so adding a command means updating both.
    ASSERT_EQ(table.size(), 15u);
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.name));
        // The pointer is compared by address, so the lookup must return the table's own row and
        // not a copy of it.
        EXPECT_EQ(match_command(row.name), &row);
        // A copy of the name, not the row's own bytes.
        EXPECT_EQ(match_command(std::string(row.name)), &row);
    }
}

TEST(CommandMatch, NamesLieInTheLengthBuckets)
{
    // Each value is the length of some command name: submit_pin is 10, activate_etk 12,
    // inspect_keystore 16 and resume_certificate_request 26. A new name with any other length
    // fails here until its length is added. Only membership is checked, not that every bucket is
    // used.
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
            // Characters such as '_' are skipped because toupper leaves them unchanged, and the
            // name would still match.
            if (!std::isalpha(static_cast<unsigned char>(n[i])))
                continue;
            std::string upper = n;
            // The cast to unsigned char keeps toupper away from negative char values, which the C
            // library does not accept.
            upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
            EXPECT_EQ(nullptr, match_command(upper)) << upper;
        }
        EXPECT_EQ(nullptr, match_command(n + " "));
        EXPECT_EQ(nullptr, match_command(" " + n));
        // A trailing NUL makes the length one longer, so any comparison that stopped at a C-string
        // terminator would wrongly accept this name.
        EXPECT_EQ(nullptr, match_command(n + std::string(1, '\0')));
        // A qualified form is not stripped: match_command sees only the bare name.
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
        // A run of 'x' never matches, because every command name contains '_'.
        EXPECT_EQ(nullptr, match_command(std::string(len, 'x')));
        std::size_t known = 0;
        for (auto name : command_names()) {
            if (name.size() == len) {
                EXPECT_NE(nullptr, match_command(name)) << name;
                ++known;
            }
        }
        // Worked bounds: the shortest name, submit_pin, has 10 characters and the longest,
        // resume_certificate_request, has 26.
        if (len < 10 || len > 26) {
            EXPECT_EQ(known, 0u);
        }
    }
}

TEST(CommandMatch, HandlerReturnsFalseForUnknownAndLeavesTheMessage)
{
    testing::PluginHarness h;
    bool answered = false;
    // The reply callback only flips the flag, so the final check shows whether the handler
    // answered the message at all.
    shell::InvokeMessage m(nlohmann::ordered_json::object(), h.app_ptr(), [&](shell::InvokeReply) { answered = true; });
    // An uppercase letter, a trailing blank and an empty name are each declined, and the message
    // stays unanswered.
    EXPECT_FALSE(plugin_invoke_handler(h.plugin(), "Submit_pin", m));
    EXPECT_FALSE(plugin_invoke_handler(h.plugin(), "submit_pin ", m));
    EXPECT_FALSE(plugin_invoke_handler(h.plugin(), "", m));
    EXPECT_FALSE(answered);
}

// The rows against the plug-in's command table as documented: the file each task reads, the
// secrets it wipes, the PIN state and where the work runs.
TEST(CommandTable, RowsFollowTheDocumentedTable)
{
    struct Expected {
        std::string_view name;
        std::string_view file;
        std::vector<std::string_view> secrets;
        bool pin_state;
        RunsOn runs_on;
    };
    const auto pool = RunsOn::blocking_pool;
    // Rows are compared by index, so the table's order is part of what is checked, not just its
    // contents.
    const Expected expected[] = {
        {"submit_pin", "", {"pin"}, true, RunsOn::handler},
        {"cancel_pin_request", "", {}, true, RunsOn::handler},
        {"list_readers", "", {}, false, pool},
        {"read_eid_identity", "", {}, false, pool},
        {"request_certificate", "", {"p12Password"}, true, pool},
        {"resume_certificate_request", "keystorePath", {"p12Password"}, false, pool},
        {"renew_certificate", "oldP12Path", {"oldP12Password", "p12Password"}, true, pool},
        {"revoke_certificate", "", {}, true, pool},
        {"certificate_status", "p12Path", {"p12Password"}, false, pool},
        {"list_certificates", "", {}, true, pool},
        {"inspect_keystore", "keystorePath", {"p12Password"}, false, pool},
        {"list_pending_requests", "", {}, false, pool},
        {"discard_pending_request", "", {}, false, pool},
        {"activate_etk", "p12Path", {"p12Password"}, false, pool},
        {"complete_etk", "keystorePath", {"p12Password"}, false, pool},
    };
    const auto table = command_table();
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& row = table[i];
        const auto& e = expected[i];
        SCOPED_TRACE(std::string(e.name));
        EXPECT_EQ(row.name, e.name);
        EXPECT_EQ(row.file_argument, e.file);
        // Empty entries in secret_arguments are dropped before comparing. Only the named keys and
        // their order count, e.g. renew_certificate must give oldP12Password, then p12Password.
        std::vector<std::string_view> secrets;
        for (auto key : row.secret_arguments)
            if (!key.empty())
                secrets.push_back(key);
        EXPECT_EQ(secrets, e.secrets);
        EXPECT_EQ(row.needs_pin_state, e.pin_state);
        EXPECT_EQ(row.runs_on, e.runs_on);
        EXPECT_NE(row.decode, nullptr);
        EXPECT_NE(row.body, nullptr);
        // Only resume checks the keystore in its task, before the blocking pool.
        EXPECT_EQ(row.task_step != nullptr, e.name == "resume_certificate_request");
    }
}

} // namespace
} // namespace vellum::plugin
