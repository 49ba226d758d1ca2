#include "common/wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

namespace vellum::common {
namespace {

bool all_zero(const char* data, std::size_t size)
{
    return std::all_of(data, data + size, [](char c) { return c == 0; });
}

TEST(Wipe, BytesBecomeZeros)
{
    std::array<char, 8> pin = {'8', '6', '4', '2', '9', '7', '5', '3'};
    wipe_bytes(pin.data(), pin.size());
    EXPECT_TRUE(all_zero(pin.data(), pin.size()));
    wipe_bytes(nullptr, 0); // nothing to wipe is no fault
}

// A shorter value written over a longer one leaves the longer one's tail in the buffer.
TEST(Wipe, TextIsZeroedPastItsSizeAndLeftEmpty)
{
    std::string password = "correct horse battery staple";
    password = "pin";
    const char* bytes = password.data();
    const std::size_t capacity = password.capacity();
    wipe_text(password);
    EXPECT_TRUE(password.empty());
    EXPECT_EQ(password.data(), bytes);
    EXPECT_TRUE(all_zero(bytes, capacity));
}

} // namespace
} // namespace vellum::common
