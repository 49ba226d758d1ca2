// Fuzzes keystore opening and inspection with a fixed password ("pw").
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/keystore_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 64 * 1024)
        return 0;
    (void)vellum::core::crypto::inspect_keystore_file(std::span<const std::uint8_t>(data, size), "pw");
    return 0;
}
