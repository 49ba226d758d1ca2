#pragma once

// UTF-8, white-space and Base64 helpers of the registration-authority client (internal).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellum::core::ra::detail {

inline constexpr char32_t invalid_code_point = 0xFFFFFFFF;

// Calls f(code point, its bytes) for each UTF-8 sequence; a byte that starts no valid
// sequence is passed alone with `invalid_code_point`.
template <class F>
void for_each_code_point(std::string_view text, F&& f);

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

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// RFC 4648 section 4 Base64, padded, no line breaks.
[[nodiscard]] std::string base64_encode(const std::uint8_t* data, std::size_t size);
[[nodiscard]] inline std::string base64_encode(const std::vector<std::uint8_t>& data)
{
    return base64_encode(data.data(), data.size());
}
// Strict decoding: standard alphabet, padding required, nothing else allowed. The error is
// the decoder's description ("Invalid symbol 42, offset 3.", "Invalid padding", ...).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// ---- implementation ----

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is ill-formed.
// Sets *cp to its code point.
[[nodiscard]] std::size_t utf8_sequence(std::string_view s, char32_t* cp) noexcept;

template <class F>
void for_each_code_point(std::string_view text, F&& f)
{
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t n = utf8_sequence(text.substr(i), &cp);
        if (n == 0) {
            f(invalid_code_point, text.substr(i, 1));
            ++i;
        } else {
            f(cp, text.substr(i, n));
            i += n;
        }
    }
}

} // namespace vellum::core::ra::detail
