// Fuzzes the count of keys seen without a password, and keystore opening and inspection with a
// fixed password ("pw"). A mutation inside the authenticated safe breaks the file's MAC, which
// would stop every such input before the bag walk; so each input that decodes as PKCS#12 is
// also tried again with its MAC made anew (one iteration).
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/keystore_reader.h"

namespace {

constexpr const char* password = "pw";

std::vector<std::uint8_t> with_fresh_mac(std::span<const std::uint8_t> der)
{
    const unsigned char* p = der.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    if (!p12)
        return {};
    std::vector<std::uint8_t> out;
    if (PKCS12_set_mac(p12, password, -1, nullptr, 0, 1, EVP_sha1()) == 1) {
        const int len = i2d_PKCS12(p12, nullptr);
        if (len > 0) {
            out.resize(static_cast<std::size_t>(len));
            unsigned char* q = out.data();
            if (i2d_PKCS12(p12, &q) != len)
                out.clear();
        }
    }
    PKCS12_free(p12);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const std::span<const std::uint8_t> input(data, size);
    (void)vellum::core::crypto::keys_in_clear(input);
    (void)vellum::core::crypto::inspect_keystore_file(input, password);
    const auto remade = with_fresh_mac(input);
    if (!remade.empty())
        (void)vellum::core::crypto::inspect_keystore_file(remade, password);
    return 0;
}
