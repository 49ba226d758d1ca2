/*
 * Checks that SecretString::take empties the typed source, that a move empties the origin, and
 * that wipe empties what is left.
 */
#include "core/secret.h"

#include <gtest/gtest.h>

namespace vellum::core {
namespace {

TEST(SecretString, TakeWipesTheSourceAndMoveEmptiesTheOrigin)
{
    std::string typed = "1234";
    auto s = SecretString::take(typed);
    EXPECT_TRUE(typed.empty());
    EXPECT_EQ(s.view(), "1234");
    SecretString moved = std::move(s);
    EXPECT_EQ(moved.view(), "1234");
    EXPECT_TRUE(s.empty()); // NOLINT(bugprone-use-after-move)
    moved.wipe();
    EXPECT_TRUE(moved.empty());
}

} // namespace
} // namespace vellum::core
