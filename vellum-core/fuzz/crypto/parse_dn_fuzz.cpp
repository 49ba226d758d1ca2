// Fuzzes the DN tokenizer and the eHealth DN shape rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/dn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view dn(reinterpret_cast<const char*>(data), size);
    (void)vellum::core::crypto::parse_dn(dn);
    (void)vellum::core::crypto::csr_subject_from_dn(dn);
    return 0;
}
