// The page's call text is bounded in size and in nesting before anything is built from it: a
// deep text crashed the process, a huge one held it for half a minute and a gigabyte.
#include "bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace vellum::shell {
namespace {

using json = nlohmann::ordered_json;

const std::string refused = "invalid call: expected at most 262144 bytes and 64 levels of nesting";

std::string repeat(std::string_view piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

std::string call_with(const std::string& args)
{
    return R"({"cmd":"plugin:vellum|inspect_keystore","args":)" + args + "}";
}

// Arguments of the page's keystore call, the password `password`, and `extra` as a further key.
std::string keystore_args(const std::string& password, const std::string& extra = "")
{
    return R"({"keystorePath":"/home/u/k.p12","p12Password":")" + password + '"' +
           (extra.empty() ? "" : R"(,"x":)" + extra) + "}";
}

bool all_zero(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == 0; });
}

// The resident memory figures of this process, in KiB ("VmRSS", "VmHWM").
long status_kib(std::string_view field)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field))
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

TEST(CallText, NestingPastTheLimitIsRefusedBeforeAnythingIsBuilt)
{
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    const Case cases[] = {
        // Past both limits, as the page could send them.
        {"arguments 200000 levels deep", call_with(repeat("[", 200000) + repeat("]", 200000)), true},
        {"a million levels under an unknown key",
         call_with(keystore_args("86429753", repeat(R"({"a":)", 1000000) + "0" + repeat("}", 1000000))), true},
        // Within the size limit: the nesting alone refuses them.
        {"arguments 100000 levels deep", call_with(repeat("[", 100000) + repeat("]", 100000)), true},
        {"objects 20000 levels deep, each with a key after the deep one",
         call_with(repeat(R"({"a":)", 20000) + "0" + repeat(R"(,"b":1})", 20000)), true},
        // The call's own object is the first level.
        {"65 levels", call_with(repeat("[", 64) + repeat("]", 64)), true},
        {"65 levels, the text cut short", call_with(keystore_args("86429753", repeat("[", 63))), true},
        {"64 levels", call_with(repeat("[", 63) + repeat("]", 63)), false},
        {"brackets inside texts",
         call_with(keystore_args(repeat("[{", 100) + R"(\"[[\\)" + repeat("[", 100) + R"(\u005b)")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        auto call = parse_call_text(std::span(text.data(), text.size()));
        EXPECT_TRUE(all_zero(text));
        if (c.refused) {
            EXPECT_EQ(call ? std::string("a call") : call.error().text(), refused);
        } else {
            ASSERT_TRUE(call) << call.error().text();
            EXPECT_EQ(call->args, json::parse(c.text)["args"]);
        }
    }
}

// The limit is on the text's bytes: nothing is parsed, copied or converted past it. The peak
// memory during the call is printed (a 100 MB password took a gigabyte and 22 s to be handled).
TEST(CallText, SizePastTheLimitIsRefusedWithoutParsing)
{
    const std::string at_limit = call_with(keystore_args(""));
    const std::size_t pad = max_call_text_size - at_limit.size();
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    Case cases[] = {
        {"a 100 MB password", call_with(keystore_args(std::string(100'000'000, 'x'))), true},
        {"a 100 MB path",
         call_with(R"({"keystorePath":")" + std::string(100'000'000, '/') + R"(","p12Password":"pw"})"), true},
        {"one byte past the limit", call_with(keystore_args(std::string(pad + 1, 'x'))), true},
        {"the limit", call_with(keystore_args(std::string(pad, 'x'))), false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool large = c.text.size() > 1'000'000;
        const long resident = status_kib("VmRSS:");
        // Writing 5 resets the peak (VmHWM) to the present resident size.
        if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        const auto start = std::chrono::steady_clock::now();
        auto call = parse_call_text(std::span(c.text.data(), c.text.size()));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const long peak = status_kib("VmHWM:");
        if (large)
            std::printf("[ memory   ] %s: %zu bytes, peak resident memory %ld KiB above the %ld KiB before the "
                        "call, %.3f s\n",
                        c.name, c.text.size(), peak - resident, resident,
                        std::chrono::duration<double>(elapsed).count());
        EXPECT_TRUE(all_zero(c.text));
        if (c.refused) {
            EXPECT_EQ(call ? std::string("a call") : call.error().text(), refused);
        } else {
            ASSERT_TRUE(call) << call.error().text();
            EXPECT_EQ(c.text.size(), max_call_text_size);
            EXPECT_EQ(call->args.at("p12Password").get_ref<const std::string&>().size(), pad);
        }
    }
}

// Within the limits the arguments are what the text says, repeated keys as nlohmann reads them
// (first place, last value). Objects of many keys, nested, cost no more than their text is long:
// copying them as they grew took 12 s for a text of 256 KiB (the times are printed).
TEST(CallText, WithinTheLimitsTheArgumentsAreWhatTheTextSays)
{
    const std::string head = R"({"cmd":"plugin:vellum|x","args":)";
    // 62 levels of objects, each with the deeper one first and then `keys` numbers, around an
    // array that fills the text up to the size limit. Written as nlohmann writes it.
    const auto heavy = [&](int keys) {
        std::string open;
        std::string close;
        for (int level = 0; level < 62; ++level) {
            open += R"({"deeper":)";
            std::string numbers;
            for (int k = 0; k < keys; ++k)
                numbers += ",\"" + std::to_string(k) + "\":" + std::to_string(k);
            close = numbers + "}" + close;
        }
        std::string array = "[0";
        while (head.size() + open.size() + array.size() + close.size() + 2 < max_call_text_size)
            array += ",1";
        return open + array + "]" + close;
    };
    std::string flat = R"({"0":0)";
    for (int k = 1; head.size() + flat.size() + 16 < max_call_text_size; ++k)
        flat += ",\"" + std::to_string(k) + "\":" + std::to_string(k);
    flat += "}";

    struct Case {
        const char* name;
        std::string text;
        std::string args; // as nlohmann writes them; empty: as nlohmann reads them from the text
    };
    const Case cases[] = {
        {"repeated keys", R"({"cmd":"c","args":{"a":1,"b":{"x":1,"x":[2]},"a":"3","c":null,"b":{"y":4}}})", ""},
        {"a repeated call key", R"({"cmd":"c","args":{"a":1},"args":{"b":2},"cmd":"d"})", ""},
        {"scalars",
         R"({"cmd":"c","args":[-1,18446744073709551615,-9223372036854775808,1.5e300,true,false,null,"\u00e9\ud83c\udf89",{},[]]})",
         ""},
        {"many keys, nested", head + heavy(100) + "}", heavy(100)},
        {"a few keys, nested", head + heavy(7) + "}", heavy(7)},
        {"many keys in one object", head + flat + "}", flat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string args = c.args.empty() ? json::parse(c.text)["args"].dump() : c.args;
        const std::string cmd = c.args.empty() ? json::parse(c.text)["cmd"].get<std::string>() : "plugin:vellum|x";
        std::string text = c.text;
        const auto start = std::chrono::steady_clock::now();
        auto call = parse_call_text(std::span(text.data(), text.size()));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (c.text.size() > 100'000)
            std::printf("[ time     ] %s: %zu bytes parsed in %.3f s\n", c.name, c.text.size(),
                        std::chrono::duration<double>(elapsed).count());
        ASSERT_TRUE(call) << call.error().text();
        EXPECT_EQ(call->cmd, cmd);
        EXPECT_EQ(call->args.dump(), args); // the values, and the keys in their order
    }
}

// A host that takes the arguments apart from the command (vellum-invoke) checks them as they
// stand inside the call.
TEST(CallText, ArgumentsOnTheirOwnCountFromInsideTheCall)
{
    struct Case {
        std::string text;
        std::size_t outer_depth;
        bool within;
    };
    const Case cases[] = {
        {repeat("[", 63) + repeat("]", 63), 1, true},         {repeat("[", 64) + repeat("]", 64), 1, false},
        {repeat("[", 64) + repeat("]", 64), 0, true},         {"{}", 64, false},
        {"[\"" + repeat("]", 70) + "\"]", 1, true},           {std::string(max_call_text_size, ' '), 1, true},
        {std::string(max_call_text_size + 1, ' '), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80) + " from " + std::to_string(c.outer_depth));
        const auto within = check_call_limits(c.text, c.outer_depth);
        EXPECT_EQ(within.has_value(), c.within);
        if (!within) {
            EXPECT_EQ(within.error().text(), refused);
        }
    }
}

} // namespace
} // namespace vellum::shell
