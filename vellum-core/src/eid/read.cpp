#include "eid/read.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace vellum::core::eid {

namespace {

constexpr std::uint16_t sw_ok = 0x9000;
constexpr std::uint16_t sw_end_of_file = 0x6B00;
constexpr std::size_t max_read_attempts = 3;
// READ BINARY with P1 bit 8 clear addresses at most 15 bits of offset (ISO 7816-4 11.2.3).
constexpr std::size_t max_read_offset = 0x7FFF;
// A card may correct Le once; one that keeps asking for another Le is not answering.
constexpr int max_le_corrections = 3;

bool command_not_allowed(std::uint16_t sw) { return (sw & 0xFF00) == 0x6900; }

enum class Attempt { done, retry };

struct AttemptResult {
    Attempt outcome;
    std::uint16_t status;
};

// One SELECT and READ BINARY pass. Gives the file in `out`, a retry with the 0x69xx status
// word, or the error that ends the read.
Result<AttemptResult> read_attempt(const CardSession& session, const EidFile& file, Bytes& out)
{
    std::array<std::uint8_t, 11> select{0x00, 0xA4, 0x08, 0x0C, 0x06};
    std::copy(file.file_id.begin(), file.file_id.end(), select.begin() + 5);
    auto selected = session.transmit(select, receive_capacity);
    if (!selected)
        return std::unexpected(
            CoreError::card(fmt::format("cannot select file {}: {}", file.text(), scard_error_text(selected.error()))));
    const std::uint16_t select_sw = VELLUM_TRY(status_word(*selected));
    if (command_not_allowed(select_sw))
        return AttemptResult{Attempt::retry, select_sw};
    if (select_sw != sw_ok)
        return std::unexpected(
            CoreError::card(fmt::format("file {} not found on the card: SW={:04X}", file.text(), select_sw)));

    Bytes data;
    std::size_t offset = 0;
    std::uint8_t le = 0xFF;
    int le_corrections = 0;
    for (;;) {
        if (offset > max_read_offset)
            return std::unexpected(
                CoreError::card(fmt::format("READ BINARY failed at offset {}: file larger than the card can address",
                                            offset)));
        const std::array<std::uint8_t, 5> read{0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                                               static_cast<std::uint8_t>(offset & 0xFF), le};
        auto response = session.transmit(read, receive_capacity);
        if (!response)
            return std::unexpected(CoreError::card(
                fmt::format("READ BINARY failed at offset {}: {}", offset, scard_error_text(response.error()))));
        const std::uint16_t sw = VELLUM_TRY(status_word(*response));
        if ((sw & 0xFF00) == 0x6C00) {
            if (++le_corrections > max_le_corrections)
                return std::unexpected(CoreError::card(fmt::format("READ BINARY failed: SW={:04X}", sw)));
            le = static_cast<std::uint8_t>(sw & 0xFF);
            continue;
        }
        le_corrections = 0;
        if (sw == sw_end_of_file) {
            out = std::move(data);
            return AttemptResult{Attempt::done, sw};
        }
        if (command_not_allowed(sw))
            return AttemptResult{Attempt::retry, sw};
        if (sw != sw_ok)
            return std::unexpected(CoreError::card(fmt::format("READ BINARY failed: SW={:04X}", sw)));

        const std::size_t count = std::min<std::size_t>(response->size() - 2, le);
        data.insert(data.end(), response->begin(), response->begin() + static_cast<std::ptrdiff_t>(count));
        offset += count;
        if (count <= 254) {
            out = std::move(data);
            return AttemptResult{Attempt::done, sw};
        }
    }
}

// Decodes one code point at `pos`; an invalid sequence (its maximal valid prefix, at least
// one byte) gives U+FFFD.
char32_t decode_one(std::span<const std::uint8_t> s, std::size_t& pos)
{
    const std::uint8_t b = s[pos++];
    if (b < 0x80)
        return b;
    int need = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0)
            lower = 0xA0;
        if (b == 0xED)
            upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0)
            lower = 0x90;
        if (b == 0xF4)
            upper = 0x8F;
    } else {
        return U'\uFFFD';
    }
    for (int i = 0; i < need; ++i) {
        if (pos >= s.size() || s[pos] < lower || s[pos] > upper)
            return U'\uFFFD';
        cp = (cp << 6) | (s[pos++] & 0x3F);
        lower = 0x80;
        upper = 0xBF;
    }
    return cp;
}

void encode(char32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string decode_trimmed(std::span<const std::uint8_t> bytes)
{
    std::vector<char32_t> cps;
    for (std::size_t pos = 0; pos < bytes.size();)
        cps.push_back(decode_one(bytes, pos));
    auto first = std::find_if_not(cps.begin(), cps.end(), is_white_space);
    auto last = std::find_if_not(cps.rbegin(), std::make_reverse_iterator(first), is_white_space).base();
    std::string out;
    for (auto it = first; it != last; ++it)
        encode(*it, out);
    return out;
}

} // namespace

Result<Bytes> read_eid_file(const CardSession& session, const EidFile& file)
{
    std::uint16_t last_status = 0;
    for (std::size_t attempt = 0; attempt < max_read_attempts; ++attempt) {
        if (attempt > 0)
            session.clock().sleep_for(std::chrono::milliseconds(40 * attempt));
        Bytes data;
        const AttemptResult result = VELLUM_TRY(read_attempt(session, file, data));
        if (result.outcome == Attempt::done)
            return data;
        last_status = result.status;
    }
    return std::unexpected(CoreError::card(fmt::format("READ BINARY failed: SW={:04X} (after 3 attempts)", last_status)));
}

Result<std::pair<Bytes, Bytes>> read_ca_and_root(const CardSession& session)
{
    Bytes ca = VELLUM_TRY(read_eid_file(session, EidFile::of(EidFileKind::CACertificate)));
    Bytes root = VELLUM_TRY(read_eid_file(session, EidFile::of(EidFileKind::RootCertificate)));
    return std::pair{std::move(ca), std::move(root)};
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();)
        encode(decode_one(bytes, pos), out);
    return out;
}

Result<EidIdentity> parse_identity_file(std::span<const std::uint8_t> data)
{
    std::optional<std::string> card_number, ssin, last_name, first_names, middle_name;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::uint8_t tag = data[pos++];
        std::size_t length = 0;
        bool complete = false;
        while (pos < data.size()) {
            const std::uint8_t b = data[pos++];
            length = length * 128 + (b & 0x7F);
            if (length > data.size()) // cannot fit; also keeps the sum from wrapping
                break;
            if ((b & 0x80) == 0) {
                complete = true;
                break;
            }
        }
        if (!complete || length > data.size() - pos)
            break;
        const auto value = data.subspan(pos, length);
        pos += length;
        switch (tag) {
        case 1: card_number = decode_trimmed(value); break;
        case 6: ssin = decode_trimmed(value); break;
        case 7: last_name = decode_trimmed(value); break;
        case 8: first_names = decode_trimmed(value); break;
        case 9: middle_name = decode_trimmed(value); break;
        default: break;
        }
    }
    if (!ssin || !last_name || !first_names)
        return std::unexpected(CoreError::card("identity file is incomplete (missing SSIN, name or first names)"));
    return EidIdentity{std::move(*ssin), std::move(*last_name), std::move(*first_names), std::move(middle_name),
                       std::move(card_number)};
}

} // namespace vellum::core::eid
