/*
 * Provides UTF-8 decoding and repair, white-space trimming, Base64 and XML 1.0 character checks.
 * All UTF-8 work rests on expected_length and valid_prefix, which apply the byte ranges of Unicode
 * table 3-7. utf8_sequence accepts a sequence only when its whole prefix is valid, and
 * utf8_invalid_length turns a partial prefix into the span that one U+FFFD replaces. is_utf8,
 * first_non_xml_char, utf8_decode and trim_space walk the text through these. utf8_lossy scans for
 * ill-formed bytes and copies the valid runs between them in bulk. The Base64 decoder rejects any
 * input that the encoder would not produce.
 */
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace vellum::core::text {

namespace {

unsigned char byte_at(std::string_view s, std::size_t i) noexcept
{
    return static_cast<unsigned char>(s[i]);
}

// Valid range of the second byte for a lead byte (Unicode table 3-7); others are 80..BF.
bool second_byte_ok(unsigned char lead, unsigned char b) noexcept
{
    switch (lead) {
    // E0 needs A0..BF to exclude overlong three-byte forms, ED stops at 9F to exclude surrogates,
    // F0 starts at 90 to exclude overlong four-byte forms, and F4 stops at 8F to stay at or below
    // U+10FFFF.
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
    }
}

// C0, C1, F5..FF and the continuation bytes 80..BF lead no sequence and give 0.
std::size_t expected_length(unsigned char lead) noexcept
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Length of the longest prefix of `s` that starts a well-formed sequence (0 for a byte that
// leads none).
std::size_t valid_prefix(std::string_view s) noexcept
{
    // s must not be empty, since byte_at reads s[0] unchecked; every caller tests for that first.
    const unsigned char lead = byte_at(s, 0);
    const std::size_t need = expected_length(lead);
    if (need <= 1)
        return need;
    std::size_t i = 1;
    // Stops at the first bad byte or at the end of the text, so a truncated "E2 82" returns 2,
    // which is less than need: that makes it invalid, with two bytes for one U+FFFD.
    for (; i < need && i < s.size(); ++i) {
        const unsigned char b = byte_at(s, i);
        const bool ok = i == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
        if (!ok)
            break;
    }
    return i;
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

} // namespace

std::size_t utf8_sequence(std::string_view s, char32_t* cp) noexcept
{
    if (s.empty())
        return 0;
    const unsigned char lead = byte_at(s, 0);
    const std::size_t need = expected_length(lead);
    // For ASCII, need is 1 and valid_prefix also returns 1, so it passes.
    if (need == 0 || valid_prefix(s) != need)
        return 0;
    char32_t v = 0;
    switch (need) {
    case 1: v = lead; break;
    case 2: v = lead & 0x1F; break;
    case 3: v = lead & 0x0F; break;
    default: v = lead & 0x07;
    }
    // Example: E2 82 AC starts at 0x02, becomes (0x02 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C
    // = 0x20AC.
    for (std::size_t i = 1; i < need; ++i)
        v = (v << 6) | (byte_at(s, i) & 0x3F);
    *cp = v;
    return need;
}

std::size_t utf8_invalid_length(std::string_view s) noexcept
{
    if (s.empty())
        return 0;
    const std::size_t n = valid_prefix(s);
    // A byte that leads nothing still counts as one, so every caller advances.
    return n == 0 ? 1 : n;
}

bool is_utf8(std::string_view text) noexcept
{
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(text.substr(i), &cp);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// Each run of well-formed sequences is copied whole: a reply body of some MiB goes through
// here before it is parsed.
BoundedText utf8_lossy(std::string_view bytes, std::size_t max_size)
{
    BoundedText out;
    out.text.reserve(std::min(bytes.size(), max_size));
    std::size_t run = 0; // the first byte of the run not yet copied
    // Copies the run up to `end`, or as many of its sequences as the bound leaves room for.
    const auto copy_run = [&](std::size_t end) {
        // Appends the bytes from run to end. When they do not fit, cut backs up over continuation
        // bytes (10xxxxxx) so that no sequence is split, and the lambda returns false.
        const std::size_t room = max_size - out.text.size();
        if (end - run <= room) {
            out.text.append(bytes.substr(run, end - run));
            return true;
        }
        std::size_t cut = run + room;
        // Here cut is below end, which is at most bytes.size(), so byte_at stays in range.
        while (cut > run && (byte_at(bytes, cut) & 0xC0) == 0x80)
            --cut;
        out.text.append(bytes.substr(run, cut - run));
        return false;
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII bytes and well-formed sequences are only skipped; the pending run is copied in one
        // piece when an ill-formed byte or the end is reached.
        if (byte_at(bytes, i) < 0x80) {
            // ASCII, eight bytes at a time while no high bit is set.
            std::uint64_t word = 0;
            while (i + sizeof word <= bytes.size()) {
                std::memcpy(&word, bytes.data() + i, sizeof word);
                // The mask tests the high bit of every one of the eight bytes whatever the byte
                // order; memcpy avoids an unaligned read.
                if ((word & 0x8080808080808080U) != 0)
                    break;
                i += sizeof word;
            }
            while (i < bytes.size() && byte_at(bytes, i) < 0x80)
                ++i;
            continue;
        }
        const std::string_view rest = bytes.substr(i);
        const std::size_t need = expected_length(byte_at(bytes, i));
        if (need != 0 && valid_prefix(rest) == need) {
            i += need;
            continue;
        }
        // Both the pending run and the three-byte replacement must fit, or the output stops
        // incomplete with no partial replacement. Example: with max 5, "ab\xFF" copies "ab", 3
        // bytes of room remain, so U+FFFD fits.
        if (!copy_run(i) || max_size - out.text.size() < replacement.size()) {
            out.complete = false;
            return out;
        }
        out.text += replacement;
        // Skips the maximal ill-formed subpart and starts a new run after it.
        i += utf8_invalid_length(rest);
        run = i;
    }
    // The last run decides completeness.
    out.complete = copy_run(bytes.size());
    return out;
}

std::string utf8_lossy(std::string_view bytes)
{
    // With npos as the bound, the room never runs out, so nothing is cut.
    return utf8_lossy(bytes, std::string::npos).text;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes)
{
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::u32string utf8_decode(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    for_each_code_point(text, [&](char32_t cp, std::string_view) {
        // The marker for an ill-formed subpart becomes U+FFFD.
        out.push_back(cp == invalid_code_point ? U'\uFFFD' : cp);
    });
    return out;
}

void utf8_append(std::string& out, char32_t c)
{
    // The byte count follows the bits the code point needs (7, 11, 16, or more): U+20AC needs 14,
    // so it takes three bytes, E2 82 AC.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string_view trim_space(std::string_view text) noexcept
{
    // begin starts at text.size() to mean that no non-space has been seen; all-space or empty text
    // leaves begin >= end and gives an empty view. Ill-formed bytes count as non-space.
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t pos = 0;
    for_each_code_point(text, [&](char32_t cp, std::string_view bytes) {
        if (!is_unicode_space(cp)) {
            if (begin == text.size())
                begin = pos;
            end = pos + bytes.size();
        }
        pos += bytes.size();
    });
    if (begin >= end)
        return {};
    return text.substr(begin, end - begin);
}

std::string base64_encode(std::span<const std::uint8_t> bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    std::string out;
    // Every three bytes give four symbols, and a final partial group is padded: 4 bytes give 8.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 0x3F];
        out += alphabet[(v >> 12) & 0x3F];
        out += alphabet[(v >> 6) & 0x3F];
        out += alphabet[v & 0x3F];
    }
    // One leftover byte gives two symbols and "==", two give three symbols and "=": the single
    // byte 0x4D gives "TQ==".
    if (size - i == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        out += alphabet[(v >> 18) & 0x3F];
        out += alphabet[(v >> 12) & 0x3F];
        out += "==";
    } else if (size - i == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out += alphabet[(v >> 18) & 0x3F];
        out += alphabet[(v >> 12) & 0x3F];
        out += alphabet[(v >> 6) & 0x3F];
        out += '=';
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text)
{
    // Built at compile time; -1 marks every byte outside the alphabet, '=' included.
    static constexpr auto table = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        constexpr std::string_view a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < a.size(); ++i)
            t[static_cast<unsigned char>(a[i])] = static_cast<std::int8_t>(i);
        return t;
    }();
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    // Padding may only close the last quantum.
    std::size_t pad = 0;
    std::size_t data_len = text.size();
    // At most two trailing '=' are stripped; any earlier '=' stays in the data and fails the
    // symbol check.
    while (data_len > 0 && text[data_len - 1] == '=' && pad < 2) {
        --data_len;
        ++pad;
    }
    for (std::size_t i = 0; i < data_len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (table[c] < 0)
            return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(c), i));
    }
    // Total length, padding included, must be a multiple of four. A lone extra symbol without
    // padding ("Q") is a length error; any other remainder ("QQ") is a padding error.
    if (text.size() % 4 != 0) {
        if (pad == 0 && data_len % 4 == 1)
            return std::unexpected(fmt::format("Invalid input length."));
        return std::unexpected(std::string("Invalid padding"));
    }
    if (pad > 0 && data_len % 4 == 0)
        return std::unexpected(std::string("Invalid padding"));
    std::uint32_t acc = 0;
    int bits = 0;
    // Each symbol adds 6 bits and each full 8 bits gives a byte: "TQ" gives 12 bits, so one byte
    // 0x4D with 4 bits left. Older bits shift out of the 32-bit accumulator, and only the low 8
    // are read.
    for (std::size_t i = 0; i < data_len; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // The unused low bits of the last symbol must be zero (canonical encoding).
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                           static_cast<int>(static_cast<unsigned char>(text[data_len - 1])),
                                           data_len - 1));
    return out;
}

std::optional<NonXmlChar> first_non_xml_char(std::string_view text) noexcept
{
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(text.substr(i), &cp);
        // Ill-formed UTF-8 is reported at its first byte with invalid_code_point.
        if (n == 0)
            return NonXmlChar{i, invalid_code_point};
        if (!is_xml_char(cp))
            return NonXmlChar{i, cp};
        i += n;
    }
    return std::nullopt;
}

std::string describe(const NonXmlChar& found)
{
    if (found.code_point == invalid_code_point)
        return "a byte that is not UTF-8";
    // At least four hex digits: 0x1 gives "U+0001" and 0x1F600 gives "U+1F600".
    return fmt::format("U+{:04X}", static_cast<std::uint32_t>(found.code_point));
}

Result<void> require_xml_text(std::string_view what, std::string_view text)
{
    const auto found = first_non_xml_char(text);
    if (!found)
        return {};
    // Names the caller's label, the character and its byte offset, e.g. "name cannot go into a
    // request: U+0001 at byte 3 is not allowed in XML 1.0".
    return std::unexpected(
        CoreError::crypto(fmt::format("{} cannot go into a request: {} at byte {} is not allowed in XML 1.0", what,
                                      describe(*found), found->offset)));
}

} // namespace vellum::core::text
