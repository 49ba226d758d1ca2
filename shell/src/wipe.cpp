#include "wipe.h"

#include <cstring>

namespace vellum::shell {

void wipe_bytes(void* data, std::size_t size) noexcept
{
    if (data != nullptr && size > 0)
        ::explicit_bzero(data, size);
}

void wipe_text(std::string& text) noexcept
{
    wipe_bytes(text.data(), text.capacity());
    text.clear();
}

void wipe_json(nlohmann::ordered_json& value) noexcept
{
    switch (value.type()) {
    case nlohmann::ordered_json::value_t::string: wipe_text(value.get_ref<std::string&>()); break;
    case nlohmann::ordered_json::value_t::number_integer:
        value.get_ref<nlohmann::ordered_json::number_integer_t&>() = 0;
        break;
    case nlohmann::ordered_json::value_t::number_unsigned:
        value.get_ref<nlohmann::ordered_json::number_unsigned_t&>() = 0;
        break;
    case nlohmann::ordered_json::value_t::number_float:
        value.get_ref<nlohmann::ordered_json::number_float_t&>() = 0;
        break;
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object:
        for (auto& item : value)
            wipe_json(item);
        break;
    default: break;
    }
}

} // namespace vellum::shell
