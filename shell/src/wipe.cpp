#include "wipe.h"

#include <vector>

namespace vellum::shell {

// Only the walk's own stack can throw (no memory to grow): the process then ends, its secrets with it.
// NOLINTNEXTLINE(bugprone-exception-escape)
void wipe_json(nlohmann::ordered_json& value) noexcept
{
    using json = nlohmann::ordered_json;
    // A stack of its own, not the thread's: a value may nest deeper than the thread's stack holds.
    std::vector<json*> pending{&value};
    while (!pending.empty()) {
        json& item = *pending.back();
        pending.pop_back();
        switch (item.type()) {
        case json::value_t::string: wipe_text(item.get_ref<std::string&>()); break;
        case json::value_t::number_integer: item.get_ref<json::number_integer_t&>() = 0; break;
        case json::value_t::number_unsigned: item.get_ref<json::number_unsigned_t&>() = 0; break;
        case json::value_t::number_float: item.get_ref<json::number_float_t&>() = 0; break;
        case json::value_t::array:
        case json::value_t::object:
            for (json& child : item)
                pending.push_back(&child);
            break;
        default: break;
        }
    }
}

} // namespace vellum::shell
