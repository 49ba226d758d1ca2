/*
 * Reads DER tag-length-value headers over byte spans without copying. der_header finds one
 * element's content and the bytes after it. der_next uses it to step a cursor through a row of
 * elements.
 */
#include "crypto/der.h"

namespace vellum::core::crypto {

std::optional<DerHeader> der_header(std::span<const std::uint8_t> range) noexcept
{
    const std::size_t n = range.size();
    if (n < 2)
        return std::nullopt;
    std::size_t pos = 1;
    // High tag number form: the tag goes on while the continuation bit is set.
    if ((range[0] & 0x1F) == 0x1F) {
        while (pos < n && (range[pos] & 0x80) != 0)
            ++pos;
        if (pos >= n)
            return std::nullopt;
        ++pos;
    }
    if (pos >= n)
        return std::nullopt;
    const std::uint8_t first = range[pos++];
    std::size_t length = 0;
    // In short form the byte itself is the length. In long form the low seven bits count the
    // length bytes: 0x82 0x01 0x0A gives count 2 and length 266. 0x80 is the indefinite form; it
    // gives count 0 and is refused.
    if (first < 0x80) {
        length = first;
    } else {
        const std::size_t count = first & 0x7F;
        if (count < 1 || count > 4 || count > n - pos)
            return std::nullopt;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | range[pos++];
    }
    if (length > n - pos)
        return std::nullopt;
    return DerHeader{range.subspan(pos, length), range.subspan(pos + length)};
}

std::optional<DerElement> der_next(std::span<const std::uint8_t>& cursor) noexcept
{
    if (cursor.empty())
        return std::nullopt;
    auto header = der_header(cursor);
    if (!header)
        return std::nullopt;
    // The whole element is the bytes before rest: a 10-byte cursor with 4 bytes of rest gives the
    // first 6.
    const std::size_t whole = cursor.size() - header->rest.size();
    DerElement element{header->content, cursor.first(whole)};
    cursor = header->rest;
    return element;
}

} // namespace vellum::core::crypto
