// Fuzzes the sidecar reader; whatever it accepts must be written and read back alike, and is of
// no newer format.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "flow/pending.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto newer = vellum::core::flow::sidecar_of_newer_format(bytes);
    auto record = vellum::core::flow::read_sidecar_json(bytes);
    if (!record)
        return 0;
    if (newer)
        std::abort();
    auto text = vellum::core::flow::write_sidecar_json(*record);
    if (!text)
        std::abort();
    auto again = vellum::core::flow::read_sidecar_json(*text);
    if (!again || !(*again == *record))
        std::abort();
    return 0;
}
