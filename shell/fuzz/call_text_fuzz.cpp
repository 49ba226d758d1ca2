// The page's call text: any bytes parse to a call or to none, the text is always left wiped,
// and a call's command and arguments are what the same text parses to.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<char> text(data, data + size);
    const auto reference = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
    auto call = vellum::shell::parse_call_text(std::span(text.data(), text.size()));
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c == 0; }))
        std::abort();
    const bool is_call = reference.is_object() && reference.contains("cmd") && reference["cmd"].is_string();
    if (call.has_value() != is_call)
        std::abort();
    if (call) {
        if (call->cmd != reference["cmd"].get<std::string>())
            std::abort();
        if (call->args != reference.value("args", nlohmann::ordered_json::object()))
            std::abort();
    }
    return 0;
}
