// Fuzzes the sidecar reader; whatever it accepts must be written and read back alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "flow/pending.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto record = vellum::core::flow::read_sidecar_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!record)
        return 0;
    auto text = vellum::core::flow::write_sidecar_json(*record);
    if (!text)
        std::abort();
    auto again = vellum::core::flow::read_sidecar_json(*text);
    if (!again || !(*again == *record))
        std::abort();
    return 0;
}
