#pragma once

// Text helpers of the whole tree: the one UTF-8 decoder and what is built on it, Unicode white
// space, Base64 (RFC 4648) and the character range of XML 1.0.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellum::core::text {

// ---- UTF-8 (RFC 3629, Unicode table 3-7) ----

// Length of the well-formed UTF-8 sequence at the start of `s`, with its code point in *cp;
// 0 when `s` is empty or does not start with one.
[[nodiscard]] std::size_t utf8_sequence(std::string_view s, char32_t* cp) noexcept;

// Length of the maximal ill-formed subpart at the start of `s` (at least 1 for a non-empty
// text): the bytes one U+FFFD stands for (Unicode 3.9, "U+FFFD substitution of maximal
// subparts").
[[nodiscard]] std::size_t utf8_invalid_length(std::string_view s) noexcept;

inline constexpr char32_t invalid_code_point = 0xFFFFFFFF;

// Calls f(code point, its bytes) for each sequence; each maximal ill-formed subpart is passed
// with `invalid_code_point`.
template <class F>
void for_each_code_point(std::string_view text, F&& f)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        char32_t cp = 0;
        std::size_t n = utf8_sequence(rest, &cp);
        if (n == 0) {
            n = utf8_invalid_length(rest);
            cp = invalid_code_point;
        }
        f(cp, rest.substr(0, n));
        i += n;
    }
}

[[nodiscard]] bool is_utf8(std::string_view text) noexcept;

// The bytes as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
[[nodiscard]] std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// The same text, as far as it stays within `max_size` bytes (three stand for one byte that is
// no UTF-8); `complete` tells whether that is all of it.
struct BoundedText {
    std::string text;
    bool complete = true;
};
[[nodiscard]] BoundedText utf8_lossy(std::string_view bytes, std::size_t max_size);

// The code points of the text, each maximal ill-formed subpart as U+FFFD.
[[nodiscard]] std::u32string utf8_decode(std::string_view text);

// Appends the UTF-8 form of a code point (U+0000 to U+10FFFF).
void utf8_append(std::string& out, char32_t cp);

// ---- white space ----

// The Unicode White_Space set: tab, LF, VT, FF, CR, blank, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] constexpr bool is_unicode_space(char32_t cp) noexcept
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The text without Unicode white space at either end.
[[nodiscard]] std::string_view trim_space(std::string_view text) noexcept;

// ---- Base64 (RFC 4648 section 4) ----

// Standard alphabet, padded, no line breaks.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> data);
// Strict decoding: standard alphabet, padding required, nothing else allowed. The error is
// the decoder's description ("Invalid symbol 42, offset 3.", "Invalid padding", ...).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// ---- XML 1.0 ----

// The Char production of XML 1.0 (section 2.2): tab, LF, CR, U+0020-U+D7FF, U+E000-U+FFFD,
// U+10000-U+10FFFF.
[[nodiscard]] constexpr bool is_xml_char(char32_t cp) noexcept
{
    return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The first thing of a text that an XML 1.0 document cannot carry.
struct NonXmlChar {
    std::size_t offset = 0;                   // in bytes
    char32_t code_point = invalid_code_point; // invalid_code_point: ill-formed UTF-8
};
[[nodiscard]] std::optional<NonXmlChar> first_non_xml_char(std::string_view text) noexcept;

// "U+0001", "U+FFFF", or "a byte that is not UTF-8".
[[nodiscard]] std::string describe(const NonXmlChar& found);

// A request is signed and sent as XML 1.0, which has no form at all for most control
// characters, U+FFFE/U+FFFF or ill-formed UTF-8: such a text is refused before anything is
// signed or sent. Fails with `crypto` "{what} cannot go into a request: {U+0001} at byte {n}
// is not allowed in XML 1.0".
[[nodiscard]] Result<void> require_xml_text(std::string_view what, std::string_view text);

} // namespace vellum::core::text
