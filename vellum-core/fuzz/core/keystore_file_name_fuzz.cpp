// Fuzzes the keystore file-name parser in a zone with summer time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/keystore_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool zone_set = [] { return setenv("TZ", "Europe/Brussels", 1) == 0; }();
    (void)zone_set;
    (void)vellum::core::parse_keystore_file_name(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
