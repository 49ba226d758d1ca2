// The page's arguments as the dispatcher reads them: the repeated-key scan of the raw text,
// then the decoder of one command of the table. Input: one byte choosing the command, then
// the arguments' JSON text. A decoding message never carries the value of a secret.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/command_table.h"

namespace {

std::size_t occurrences(std::string_view text, std::string_view part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellum::plugin;
    if (size < 1 || size > 16 * 1024)
        return 0;
    const auto table = command_table();
    const CommandRow& row = table[data[0] % table.size()];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const RepeatedKeys repeated = repeated_argument_keys(text);
    const auto args = nlohmann::ordered_json::parse(text, nullptr, false);
    if (args.is_discarded() || !row.decode)
        return 0;
    CommandArgs decoded;
    const ArgResult result = row.decode(ArgReader(row.name, args, &repeated), decoded);
    if (result || !args.is_object())
        return 0;
    for (std::string_view key : row.secret_arguments) {
        const auto it = key.empty() ? args.end() : args.find(std::string(key));
        if (it == args.end() || !(it->is_string() || it->is_number()))
            continue;
        const std::string shown = it->is_string() ? it->get<std::string>() : it->dump();
        // A value written once in the text can reach the message only through the secret.
        if (shown.size() >= 4 && occurrences(text, shown) == 1 && result.error().find(shown) != std::string::npos)
            std::abort();
    }
    return 0;
}
