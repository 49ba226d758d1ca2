#include "eid/read.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/text.h"

namespace vellum::core::eid {

namespace {

constexpr std::uint16_t sw_ok = 0x9000;
constexpr std::uint16_t sw_end_of_file = 0x6B00;
constexpr std::size_t max_read_attempts = 3;
// READ BINARY with P1 bit 8 clear addresses at most 15 bits of offset (ISO 7816-4 11.2.3).
constexpr std::size_t max_read_offset = 0x7FFF;
// A card may correct Le once; one that keeps asking for another Le is not answering.
constexpr int max_le_corrections = 3;
// Reads taken up again where a certificate was cut short, after the first.
constexpr std::size_t max_certificate_rereads = 3;

bool command_not_allowed(std::uint16_t sw)
{
    return (sw & 0xFF00) == 0x6900;
}

enum class Attempt { done, retry };

struct AttemptResult {
    Attempt outcome;
    std::uint16_t status;
};

// One SELECT and READ BINARY pass from the end of `data` on, appending what it reads. Gives the
// file in `data`, a retry with the 0x69xx status word, or the error that ends the read.
Result<AttemptResult> read_attempt(const CardSession& session, const EidFile& file, Bytes& data)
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

    std::size_t offset = data.size();
    std::uint8_t le = 0xFF;
    int le_corrections = 0;
    for (;;) {
        if (offset > max_read_offset)
            return std::unexpected(CoreError::card(
                fmt::format("READ BINARY failed at offset {}: file larger than the card can address", offset)));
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
        if (sw == sw_end_of_file)
            return AttemptResult{Attempt::done, sw};
        if (command_not_allowed(sw))
            return AttemptResult{Attempt::retry, sw};
        if (sw != sw_ok)
            return std::unexpected(CoreError::card(fmt::format("READ BINARY failed: SW={:04X}", sw)));

        const std::size_t count = std::min<std::size_t>(response->size() - 2, le);
        data.insert(data.end(), response->begin(), response->begin() + static_cast<std::ptrdiff_t>(count));
        offset += count;
        if (count <= 254)
            return AttemptResult{Attempt::done, sw};
    }
}

// The three attempts of one read, the first from the end of `data`; a 0x69xx drops what was
// read, and the next attempt starts from the beginning.
Result<Bytes> read_attempts(const CardSession& session, const EidFile& file, Bytes data)
{
    std::uint16_t last_status = 0;
    for (std::size_t attempt = 0; attempt < max_read_attempts; ++attempt) {
        if (attempt > 0)
            session.clock().sleep_for(std::chrono::milliseconds(40 * attempt));
        const AttemptResult result = VELLUM_TRY(read_attempt(session, file, data));
        if (result.outcome == Attempt::done)
            return data;
        data.clear();
        last_status = result.status;
    }
    return std::unexpected(
        CoreError::card(fmt::format("READ BINARY failed: SW={:04X} (after 3 attempts)", last_status)));
}

// The length of a DER element's value after its tag at `data[0]`, and the length of its header.
struct DerLength {
    std::size_t header = 0;
    std::size_t value = 0;
};

// Why the bytes hold no DER length, and whether more bytes could still give one.
struct NoDerLength {
    std::string why;
    bool cut = false;
};

std::expected<DerLength, NoDerLength> der_length(std::span<const std::uint8_t> data)
{
    const auto cut = [&] {
        return std::unexpected(
            NoDerLength{fmt::format("it ends after {} byte(s), within the header", data.size()), true});
    };
    if (data.size() < 2)
        return cut();
    const std::uint8_t first = data[1];
    if (first < 0x80)
        return DerLength{2, first};
    // 0x80 is BER's indefinite length; more than four length bytes would count past any file.
    const std::size_t count = first & 0x7F;
    if (count == 0 || count > 4)
        return std::unexpected(NoDerLength{fmt::format("its length byte {:02X} is no DER length", first)});
    if (data.size() < 2 + count)
        return cut();
    std::size_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = value << 8 | data[2 + i];
    // DER takes the fewest bytes: a long form only from 128 on, and no leading zero byte.
    if (data[2] == 0 || value < 0x80)
        return std::unexpected(NoDerLength{"its length is not in the fewest bytes"});
    return DerLength{2 + count, value};
}

// Whether the bytes begin a certificate that runs on past them: nothing yet, a SEQUENCE whose
// header is cut, or one whose length announces more bytes.
bool cut_short(std::span<const std::uint8_t> data)
{
    if (data.empty())
        return true;
    if (data[0] != 0x30)
        return false;
    const auto length = der_length(data);
    if (!length)
        return length.error().cut;
    return length->header + length->value > data.size();
}

// Some readers lose a chunk in the middle of a file: they answer an empty chunk with 0x9000,
// 0x6B00 or a short chunk, and give the data on the next try. A certificate's first bytes say
// how long it is; a read that ends before that selects the file again and reads on from there.
Result<Bytes> read_certificate_file(const CardSession& session, const EidFile& file)
{
    Bytes data = VELLUM_TRY(read_attempts(session, file, {}));
    for (std::size_t again = 0; again < max_certificate_rereads && cut_short(data); ++again)
        data = VELLUM_TRY(read_attempts(session, file, std::move(data)));
    return certificate_in_file(file, data);
}

std::string decode_trimmed(std::span<const std::uint8_t> bytes)
{
    return std::string(text::trim_space(text::utf8_lossy(bytes)));
}

} // namespace

bool is_certificate_file(EidFileKind kind) noexcept
{
    using K = EidFileKind;
    return kind == K::AuthenticationCertificate || kind == K::NonRepudiationCertificate || kind == K::CACertificate ||
           kind == K::RootCertificate || kind == K::RRNCertificate;
}

Result<Bytes> certificate_in_file(const EidFile& file, std::span<const std::uint8_t> data)
{
    const auto refused = [&](std::string_view why) {
        return std::unexpected(CoreError::card(fmt::format("file {} holds no DER certificate: {}", file.text(), why)));
    };
    if (data.empty() || data[0] != 0x30)
        return refused("it starts with no SEQUENCE");
    const auto length = der_length(data);
    if (!length)
        return refused(length.error().why);
    // The header takes at most 6 bytes: the sum cannot wrap.
    const std::size_t total = length->header + length->value;
    if (total > data.size())
        return refused(fmt::format("it ends after {} of the certificate's {} bytes", data.size(), total));
    return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(total));
}

Result<Bytes> read_eid_file(const CardSession& session, const EidFile& file)
{
    for (int resets = 0;; ++resets) {
        // One transaction for the whole file, retries included: another program's SELECT
        // between ours and our READ BINARY would give us a piece of its file.
        const CardTransaction transaction = VELLUM_TRY(session.transaction(CardEnd::leave));
        Result<Bytes> data = is_certificate_file(file.kind) ? read_certificate_file(session, file)
                                                            : read_attempts(session, file, {});
        if (data || !transaction.card_was_reset() || resets == max_reset_recoveries)
            return data;
    }
}

Result<std::pair<Bytes, Bytes>> read_ca_and_root(const CardSession& session)
{
    Bytes ca = VELLUM_TRY(read_eid_file(session, EidFile::of(EidFileKind::CACertificate)));
    Bytes root = VELLUM_TRY(read_eid_file(session, EidFile::of(EidFileKind::RootCertificate)));
    return std::pair{std::move(ca), std::move(root)};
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
