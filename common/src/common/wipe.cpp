/*
 * Zeros byte ranges and whole string buffers with explicit_bzero, which the compiler cannot drop,
 * then empties the string.
 */
#include "common/wipe.h"

#include <cstring>

namespace vellum::common {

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

} // namespace vellum::common
