// The page's call text and its arguments are wiped, not only freed: they carry PINs and passwords.
#include "bridge.h"
#include "wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vellum::shell {
namespace {

using json = nlohmann::ordered_json;

// Returns true for an empty range, since std::all_of holds vacuously.
bool all_zero(const char* data, std::size_t size)
{
    return std::all_of(data, data + size, [](char c) { return c == 0; });
}

TEST(Wipe, EveryTextAndNumberAtAnyDepth)
{
    // Strings and numbers (integer, negative and floating) must become "" and 0 at every depth,
    // while booleans and the shape of objects and arrays are kept.
    json value = json::parse(
        R"({"pin":"86429753","n":86429753,"f":8.5,"neg":-3,"list":["1234",[5678]],"o":{"p":"pw"},"b":true})");
    // The buffer address and capacity are taken before the wipe so the old bytes themselves can be
    // checked, not just that the string became empty.
    const std::string& pin = value["pin"].get_ref<const std::string&>();
    const char* pin_bytes = pin.data();
    const std::size_t pin_capacity = pin.capacity();
    wipe_json(value);
    EXPECT_TRUE(all_zero(pin_bytes, pin_capacity));
    EXPECT_EQ(value, json::parse(R"({"pin":"","n":0,"f":0.0,"neg":0,"list":["",[0]],"o":{"p":""},"b":true})"));
}

// Deeper than the thread's stack would hold, were the walk recursive.
TEST(Wipe, AValueNestedAMillionLevelsDeep)
{
    // Alternates arrays and objects, each holding a number beside the nested value. The nested
    // value is always at index 0 or under key "k".
    constexpr std::size_t levels = 1'000'000;
    json value = "86429753";
    for (std::size_t i = 0; i < levels; ++i) {
        json level;
        if (i % 2 == 0) {
            level = json::array();
            level.push_back(std::move(value));
            level.push_back(1234);
        } else {
            // The number first: a second key would have the object copy the deep one.
            level = json::object();
            level["n"] = 1234;
            level["k"] = std::move(value);
        }
        value = std::move(level);
    }
    wipe_json(value);

    // Walks back down iteratively, counting any number left non-zero. It must reach exactly
    // 1,000,000 levels and end on an emptied string.
    std::size_t depth = 0;
    std::size_t numbers_left = 0;
    const json* item = &value;
    while (item->is_structured()) {
        numbers_left += (item->is_array() ? (*item)[1] : item->at("n")) != 0;
        item = item->is_array() ? &(*item)[0] : &item->at("k");
        ++depth;
    }
    EXPECT_EQ(depth, levels);
    EXPECT_EQ(numbers_left, 0u);
    EXPECT_EQ(*item, "");
}

TEST(Wipe, CallTextIsWipedInPlaceAndOnlyTheArgumentsRemain)
{
    struct Case {
        std::string text;
        bool call;
        json args;
    };
    // The input buffer must be all zero afterwards in every case, including a non-string cmd or
    // truncated JSON, where no call is returned. A call without "args" yields an empty object.
    const Case cases[] = {
        {R"({"cmd":"plugin:vellum|submit_pin","args":{"pin":"86429753"}})", true, {{"pin", "86429753"}}},
        {R"({"cmd":"plugin:vellum|list_readers"})", true, json::object()},
        {R"({"cmd":7,"args":{"pin":"86429753"}})", false, nullptr},
        {R"({"cmd":"x","args":{"pin":"8642)", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string buffer = c.text;
        auto call = parse_call_text(std::span(buffer.data(), buffer.size()));
        EXPECT_TRUE(all_zero(buffer.data(), buffer.size()));
        ASSERT_EQ(call.has_value(), c.call);
        if (call) {
            EXPECT_EQ(call->args, c.args);
        }
    }
}

} // namespace
} // namespace vellum::shell
