// Fuzzes the ETK token reader and the DER walker under it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/etk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)vellum::core::crypto::etk_token_content(std::span<const std::uint8_t>(data, size));
    return 0;
}
