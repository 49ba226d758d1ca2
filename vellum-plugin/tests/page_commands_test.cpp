// The page names the commands it may send in its own source; they are the table's, no more and
// no fewer, so that neither side renames or drops a command alone.
#include "dispatch/command_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace vellum::plugin {
namespace {

// The quoted names of the page's `commandNames = [ ... ] as const` list.
std::multiset<std::string> page_command_names(const std::string& source)
{
    const auto start = source.find("export const commandNames = [");
    const auto end = source.find("] as const;", start);
    if (start == std::string::npos || end == std::string::npos)
        return {};
    std::multiset<std::string> names;
    for (auto open = source.find('\'', start); open < end; open = source.find('\'', open)) {
        const auto close = source.find('\'', open + 1);
        names.emplace(source, open + 1, close - open - 1);
        open = close + 1;
    }
    return names;
}

TEST(PageCommands, ThePageNamesEveryCommandOfTheTableAndNoOther)
{
    std::ifstream in(VELLUM_PAGE_BRIDGE_SOURCE);
    ASSERT_TRUE(in) << VELLUM_PAGE_BRIDGE_SOURCE;
    const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::multiset<std::string> table;
    for (const auto& row : command_table())
        table.emplace(row.name);
    EXPECT_EQ(page_command_names(source), table);
}

} // namespace
} // namespace vellum::plugin
