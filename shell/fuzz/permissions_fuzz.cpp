// The opener's URL scope match against a plain dynamic-programming matcher, and the command
// key split back into the key it came from. Input: pattern, a NUL byte, text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "permissions.h"

namespace {

bool reference_match(std::string_view pattern, std::string_view text)
{
    // row[j]: pattern[0, i) matches text[0, j).
    std::vector<char> row(text.size() + 1, 0), next(text.size() + 1, 0);
    row[0] = 1;
    for (char p : pattern) {
        next.assign(text.size() + 1, 0);
        if (p == '*') {
            next[0] = row[0];
            for (std::size_t j = 1; j <= text.size(); ++j)
                next[j] = row[j] || next[j - 1];
        } else {
            for (std::size_t j = 1; j <= text.size(); ++j)
                next[j] = row[j - 1] && text[j - 1] == p;
        }
        row.swap(next);
    }
    return row[text.size()] != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string_view pattern = input.substr(0, split);
    const std::string_view text = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    if (vellum::shell::glob_match(pattern, text) != reference_match(pattern, text))
        std::abort();

    if (auto key = vellum::shell::parse_command_key(input)) {
        if (key->plugin.empty() || key->command.empty() || key->plugin.find('|') != std::string::npos ||
            "plugin:" + key->plugin + "|" + key->command != input)
            std::abort();
    }
    return 0;
}
