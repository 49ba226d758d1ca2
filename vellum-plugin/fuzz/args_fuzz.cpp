// The page's arguments as the dispatcher reads them: the repeated-key scan of the raw text,
// then the decoder of one command of the table. Input: one byte choosing the command, then
// the arguments' JSON text. A decoding message never depends on the value of a secret.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dispatch/command_table.h"

namespace {

// Another value of the same JSON kind, and for text the same number of code points.
nlohmann::ordered_json stand_in(const nlohmann::ordered_json& value)
{
    if (value.is_string()) {
        std::string out;
        for (const unsigned char c : value.get_ref<const std::string&>())
            if ((c & 0xC0) != 0x80)
                out.push_back(c == 'a' ? 'b' : 'a');
        return out;
    }
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() == 0 ? 1u : 0u;
    if (value.is_number_integer())
        return value.get<std::int64_t>() == -1 ? -2 : -1;
    if (value.is_number_float())
        return value.get<double>() == 0.5 ? 0.25 : 0.5;
    return value;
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
    // The message may not depend on a secret's value: with another value of the same kind in
    // its place the call fails with the very same text.
    for (std::string_view key : row.secret_arguments) {
        const auto it = key.empty() ? args.end() : args.find(std::string(key));
        if (it == args.end())
            continue;
        auto other = args;
        other[std::string(key)] = stand_in(*it);
        CommandArgs again;
        const ArgResult second = row.decode(ArgReader(row.name, other, &repeated), again);
        if (!second && second.error() != result.error())
            std::abort();
    }
    return 0;
}
