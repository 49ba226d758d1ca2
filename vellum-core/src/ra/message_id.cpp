/*
 * Draws 16 random bytes from getrandom, sets the UUID version and variant bits, and writes the
 * bytes as lower-case hex after a leading "_".
 */
#include "ra/message_id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace vellum::core::ra {

std::string new_message_id()
{
    std::array<unsigned char, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        // getrandom may return fewer bytes than asked, so each pass fills only what is still
        // missing from `got` on.
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    // RFC 4122 section 4.4: version 4, variant 10.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // Keeps the low six bits and sets "10" on top, for example 0xFF becomes 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id = "_";
    id.reserve(37);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex groups.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id += '-';
        id += hex[b[i] >> 4];
        id += hex[b[i] & 0x0F];
    }
    return id;
}

} // namespace vellum::core::ra
