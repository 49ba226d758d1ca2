/*
 * Checks that first_names_list keeps the first names as one entry, not split at their space, and
 * appends the middle name only when it holds more than white space.
 */
#include "flow/person.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellum::core::flow {
namespace {

TEST(FirstNamesList, KeepsTheFirstNamesWholeAndAddsANonBlankMiddleName)
{
    struct Case {
        const char* name;
        std::optional<std::string> middle;
        std::vector<std::string> list;
    };
    // Space and tab alone count as no middle name; a single letter is kept.
    const Case cases[] = {
        {"no middle name", std::nullopt, {"Anne Marie"}},
        {"blank middle name", std::string(" \t"), {"Anne Marie"}},
        {"one-letter middle name", std::string("J"), {"Anne Marie", "J"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        eid::EidIdentity id{"85073003328", "Dupont", "Anne Marie", c.middle, std::nullopt};
        EXPECT_EQ(first_names_list(id), c.list);
    }
}

} // namespace
} // namespace vellum::core::flow
