/*
 * Wipes memory with OPENSSL_cleanse, skipping a null or empty range.
 */
#include "core/secret.h"

#include <openssl/crypto.h>

namespace vellum::core {

void secure_wipe(void* data, std::size_t size) noexcept
{
    if (data && size)
        OPENSSL_cleanse(data, size);
}

} // namespace vellum::core
