#include "virtual_card.h"

#include <algorithm>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

namespace vellum::tools::virtual_eid {

// The layout of a short command APDU (ISO 7816-4 section 5.1): case 1 the header alone, case 2
// the header and Le, case 3 the header, Lc and the data, case 4 the same and Le.
struct ApduLayout {
    int apdu_case = 0; // 0: no layout of any case
    std::span<const std::uint8_t> data;
    std::size_t le = 0; // 1 to 256 in cases 2 and 4
};

namespace {

using Path = std::array<std::uint8_t, 6>;

constexpr Path identity_path = {0x3F, 0x00, 0xDF, 0x01, 0x40, 0x31};
constexpr Path auth_path = {0x3F, 0x00, 0xDF, 0x00, 0x50, 0x38};
constexpr Path nonrep_path = {0x3F, 0x00, 0xDF, 0x00, 0x50, 0x39};
constexpr Path ca_path = {0x3F, 0x00, 0xDF, 0x00, 0x50, 0x3A};
constexpr Path root_path = {0x3F, 0x00, 0xDF, 0x00, 0x50, 0x3B};
const Bytes master_file = {0x3F, 0x00};
const Bytes belpic_df = {0x3F, 0x00, 0xDF, 0x00};

Bytes sw(std::uint16_t word)
{
    return {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)};
}

Bytes data_sw(Bytes data, std::uint16_t word)
{
    data.push_back(static_cast<std::uint8_t>(word >> 8));
    data.push_back(static_cast<std::uint8_t>(word & 0xFF));
    return data;
}

void put_tlv(Bytes& out, std::uint8_t tag, const Bytes& value)
{
    out.push_back(tag);
    // Length in 7-bit groups, high group first, every byte but the last with bit 8 set.
    std::size_t length = value.size();
    Bytes groups;
    do {
        groups.insert(groups.begin(), static_cast<std::uint8_t>(length & 0x7F));
        length >>= 7;
    } while (length > 0);
    for (std::size_t i = 0; i + 1 < groups.size(); ++i)
        groups[i] |= 0x80;
    out.insert(out.end(), groups.begin(), groups.end());
    out.insert(out.end(), value.begin(), value.end());
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

std::size_t le_value(std::uint8_t le)
{
    return le == 0 ? 256 : le;
}

ApduLayout layout_of(std::span<const std::uint8_t> apdu)
{
    if (apdu.size() == 4)
        return {.apdu_case = 1, .data = {}, .le = 0};
    if (apdu.size() == 5)
        return {.apdu_case = 2, .data = {}, .le = le_value(apdu[4])};
    const std::size_t lc = apdu[4];
    if (lc == 0)
        return {};
    if (apdu.size() == 5 + lc)
        return {.apdu_case = 3, .data = apdu.subspan(5, lc), .le = 0};
    if (apdu.size() == 6 + lc)
        return {.apdu_case = 4, .data = apdu.subspan(5, lc), .le = le_value(apdu[5 + lc])};
    return {};
}

// A certificate file as a real card holds it: the DER, then zero bytes up to the file's size.
Bytes certificate_file(const Bytes& der, std::size_t file_size, bool exact)
{
    Bytes file = der;
    if (!exact)
        file.resize(std::max(file_size, der.size() + 1), 0x00);
    return file;
}

// ECDSA DER signature -> r||s with each half as wide as the curve's order.
Bytes raw_ecdsa(const Bytes& der, std::size_t half)
{
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (sig == nullptr)
        return {};
    Bytes out(2 * half);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + half, static_cast<int>(half));
    ECDSA_SIG_free(sig);
    return out;
}

} // namespace

Bytes build_identity_file(const Identity& identity)
{
    Bytes out;
    put_tlv(out, 1, text(identity.card_number));
    put_tlv(out, 2,
            Bytes{0x53, 0x4C, 0x49, 0x4E, 0x33, 0x66, 0x00, 0x29, 0x6C, 0xFF, 0x26, 0x23, 0x66, 0x0B, 0x08, 0x21});
    put_tlv(out, 3, text("01.03.2024"));
    put_tlv(out, 4, text("01.03.2034"));
    put_tlv(out, 5, text("Bruxelles"));
    put_tlv(out, 6, text(identity.ssin));
    put_tlv(out, 7, text(identity.last_name));
    put_tlv(out, 8, text(identity.first_names));
    if (identity.middle_name)
        put_tlv(out, 9, text(*identity.middle_name));
    put_tlv(out, 10, text("Belge"));
    put_tlv(out, 11, text("Bruxelles"));
    put_tlv(out, 12, text("30 JUIL 1985"));
    put_tlv(out, 13, text("F"));
    put_tlv(out, 14, Bytes{});
    put_tlv(out, 15, text("1"));
    put_tlv(out, 16, text("0"));
    return out;
}

VirtualEidCard::VirtualEidCard(CardPki pki, Identity identity, std::string pin, Bytes atr, Faults faults,
                               Protocol protocol)
    : m_pki(std::move(pki)), m_pin(std::move(pin)), m_atr(std::move(atr)), m_faults(faults), m_protocol(protocol)
{
    const bool exact = m_faults.exact_certificate_files;
    m_files[identity_path] = build_identity_file(identity);
    m_files[auth_path] = certificate_file(m_pki.auth_der, 1900, exact);
    m_files[nonrep_path] = certificate_file(m_pki.nonrep_der, 1900, exact);
    m_files[ca_path] = certificate_file(m_pki.ca_der, 1556, exact);
    m_files[root_path] = certificate_file(m_pki.root_der, 1426, exact);
    m_current_df = master_file;
}

void VirtualEidCard::reset()
{
    m_current_df = master_file;
    m_selected.reset();
    m_key_reference.reset();
    m_algorithm.reset();
    m_pin_verified = false;
    m_pending.clear();
}

Bytes VirtualEidCard::process(std::span<const std::uint8_t> apdu)
{
    Bytes response = respond(apdu);
    if (m_faults.truncate_to && response.size() > *m_faults.truncate_to)
        response.resize(*m_faults.truncate_to);
    ++m_apdu_count;
    if (m_faults.remove_after && m_apdu_count >= *m_faults.remove_after)
        m_removed = true;
    return response;
}

Bytes VirtualEidCard::respond(std::span<const std::uint8_t> apdu)
{
    if (apdu.size() < 4)
        return sw(0x6700);
    if (apdu[0] != 0x00)
        return sw(0x6E00);
    const ApduLayout command = layout_of(apdu);
    if (command.apdu_case == 0)
        return sw(0x6700);
    // In T=0 the card takes P3 as Lc and reads that many bytes: a byte after them is no part of
    // the command. Its answer comes with GET RESPONSE.
    if (m_protocol == Protocol::t0 && command.apdu_case == 4)
        return sw(0x6700);
    const std::uint8_t ins = apdu[1];
    if ((ins == 0xA4 || ins == 0xB0) && m_faults.answer_6982 > 0) {
        --m_faults.answer_6982;
        return sw(0x6982);
    }
    // Anything but GET RESPONSE drops a response still waiting to be fetched.
    if (ins != 0xC0)
        m_pending.clear();
    switch (ins) {
    case 0xA4: return select(apdu, command);
    case 0xB0: return read_binary(apdu, command);
    case 0x22: return manage_security_environment(apdu, command);
    case 0x20: return verify(apdu, command);
    case 0x2A: return compute_signature(apdu, command);
    case 0xC0: return get_response(apdu, command);
    default: return sw(0x6D00);
    }
}

// SELECT without an answer (P2 0C, case 3), by path from the master file (P1 08) or by file
// identifier (P1 02).
Bytes VirtualEidCard::select(std::span<const std::uint8_t> apdu, const ApduLayout& command)
{
    if (command.apdu_case != 3)
        return sw(0x6700);
    if (apdu[3] != 0x0C)
        return sw(0x6A86);
    switch (apdu[2]) {
    case 0x08: return select_path(command.data);
    case 0x02: return select_identifier(command.data);
    default: return sw(0x6A86);
    }
}

// The path starts with 3F00 and leads to an EF of a DF: the card's manuals name P1 08 "EF
// selection", and a path to the master file or a DF is not found.
Bytes VirtualEidCard::select_path(std::span<const std::uint8_t> path)
{
    if (path.size() != 2 && path.size() != 4 && path.size() != 6)
        return sw(0x6700);
    if (path[0] != master_file[0] || path[1] != master_file[1] || path.size() != 6)
        return sw(0x6A82);
    Path file;
    std::copy(path.begin(), path.end(), file.begin());
    if (!m_files.contains(file))
        return sw(0x6A82);
    enter_df(Bytes(path.begin(), path.begin() + 4), file);
    return sw(0x9000);
}

// The master file from anywhere; otherwise a child of the current DF: a DF of the master file,
// or an EF of a DF.
Bytes VirtualEidCard::select_identifier(std::span<const std::uint8_t> identifier)
{
    if (identifier.size() != 2)
        return sw(0x6700);
    if (identifier[0] == master_file[0] && identifier[1] == master_file[1]) {
        enter_df(master_file, std::nullopt);
        return sw(0x9000);
    }
    Bytes path = m_current_df;
    path.insert(path.end(), identifier.begin(), identifier.end());
    if (m_current_df == master_file) {
        if (!holds_df(path))
            return sw(0x6A82);
        enter_df(std::move(path), std::nullopt);
        return sw(0x9000);
    }
    Path file;
    std::copy(path.begin(), path.end(), file.begin());
    if (!m_files.contains(file))
        return sw(0x6A82);
    enter_df(m_current_df, file);
    return sw(0x9000);
}

bool VirtualEidCard::holds_df(const Bytes& df) const
{
    return std::any_of(m_files.begin(), m_files.end(),
                       [&](const auto& entry) { return std::equal(df.begin(), df.end(), entry.first.begin()); });
}

// The DF becomes the current DF, the file (if any) the selected one; a change of DF drops the
// security environment set in the one left.
void VirtualEidCard::enter_df(Bytes df, std::optional<Path> file)
{
    if (df != m_current_df) {
        m_key_reference.reset();
        m_algorithm.reset();
    }
    m_current_df = std::move(df);
    m_selected = file;
}

// READ BINARY with an offset in P1-P2 (ISO 7816-4 section 11.2.3, case 2): 6B00 at or past the
// end, 6Cxx with the exact count when Le asks for more than is left.
Bytes VirtualEidCard::read_binary(std::span<const std::uint8_t> apdu, const ApduLayout& command)
{
    if (command.apdu_case != 2)
        return sw(0x6700);
    if (!m_selected)
        return sw(0x6986);
    if (apdu[2] & 0x80)
        return sw(0x6A86);
    const std::size_t offset = static_cast<std::size_t>(apdu[2]) << 8 | apdu[3];
    const Bytes& file = m_files[*m_selected];
    if (offset >= file.size())
        return sw(0x6B00);
    const std::size_t left = file.size() - offset;
    const std::size_t le = command.le;
    if (le > left)
        return sw(static_cast<std::uint16_t>(0x6C00 | left));
    Bytes chunk(file.begin() + static_cast<std::ptrdiff_t>(offset),
                file.begin() + static_cast<std::ptrdiff_t>(offset + le));
    const auto& drop = m_faults.dropped_chunk;
    const std::uint16_t file_identifier = static_cast<std::uint16_t>((*m_selected)[4] << 8 | (*m_selected)[5]);
    if (drop && drop->file == file_identifier && drop->offset == offset && (drop->always || !m_chunk_dropped)) {
        m_chunk_dropped = true;
        switch (drop->as) {
        case DroppedChunk::As::empty: return sw(0x9000);
        case DroppedChunk::As::end_of_file: return sw(0x6B00);
        case DroppedChunk::As::half: chunk.resize(chunk.size() / 2); break;
        }
    }
    return data_sw(std::move(chunk), 0x9000);
}

Bytes VirtualEidCard::manage_security_environment(std::span<const std::uint8_t> apdu, const ApduLayout& command)
{
    if (command.apdu_case != 3)
        return sw(0x6700);
    if (apdu[2] != 0x41 || apdu[3] != 0xB6)
        return sw(0x6A86);
    // The key references 0x82 and 0x83 are those of the Belpic DF: elsewhere there are none.
    if (m_current_df != belpic_df)
        return sw(0x6A88);
    const auto d = command.data;
    if (d.size() != 5 || d[0] != 0x04 || d[1] != 0x80 || d[3] != 0x84)
        return sw(0x6A80);
    if (d[4] != 0x82 && d[4] != 0x83)
        return sw(0x6A88);
    const std::uint8_t algorithm = d[2];
    const bool ec = m_pki.key_type == KeyType::ec;
    if ((!ec && algorithm != 0x01) || (ec && algorithm != 0x01 && algorithm != 0x02 && algorithm != 0x04))
        return sw(0x6A80);
    m_key_reference = d[4];
    m_algorithm = algorithm;
    return sw(0x9000);
}

// VERIFY with the eID's PIN block (ISO 9564 format 2): 2N, the digits as BCD, F padding.
Bytes VirtualEidCard::verify(std::span<const std::uint8_t> apdu, const ApduLayout& command)
{
    if (apdu[2] != 0x00 || apdu[3] != 0x01)
        return sw(0x6A86);
    if (command.apdu_case != 3 || command.data.size() != 8)
        return sw(0x6700);
    if (m_tries_left <= 0)
        return sw(0x6983);
    const auto block = command.data;
    const std::size_t digits = block[0] & 0x0F;
    bool well_formed = (block[0] & 0xF0) == 0x20 && digits >= 4 && digits <= 12;
    std::string typed;
    for (std::size_t i = 0; well_formed && i < 14; ++i) {
        const std::uint8_t nibble = (i % 2 == 0) ? block[1 + i / 2] >> 4 : block[1 + i / 2] & 0x0F;
        if (i < digits) {
            well_formed = nibble <= 9;
            typed.push_back(static_cast<char>('0' + nibble));
        } else {
            well_formed = nibble == 0x0F;
        }
    }
    if (!well_formed)
        return sw(0x6A80);
    if (typed == m_pin) {
        m_tries_left = 3;
        m_pin_verified = true;
        return sw(0x9000);
    }
    m_pin_verified = false;
    --m_tries_left;
    return sw(static_cast<std::uint16_t>(0x63C0 | m_tries_left));
}

// Case 3, or case 4 in T=1 (T=0 refuses it before).
Bytes VirtualEidCard::compute_signature(std::span<const std::uint8_t> apdu, const ApduLayout& command)
{
    if (apdu[2] != 0x9E || apdu[3] != 0x9A)
        return sw(0x6A86);
    if (command.apdu_case != 3 && command.apdu_case != 4)
        return sw(0x6700);
    const auto input = command.data;
    if (!m_key_reference || !m_algorithm)
        return sw(0x6985);
    if (!m_pin_verified)
        return sw(0x6982);
    const bool ec = m_pki.key_type == KeyType::ec;
    if (ec) {
        const std::size_t expected = *m_algorithm == 0x01 ? 32 : *m_algorithm == 0x02 ? 48 : 64;
        if (input.size() != expected)
            return sw(0x6700);
    }
    EVP_PKEY* key = *m_key_reference == 0x82 ? m_pki.auth_key.get() : m_pki.nonrep_key.get();
    // The non-repudiation key wants the PIN right before every signature.
    if (*m_key_reference == 0x83)
        m_pin_verified = false;

    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes signature;
    std::size_t length = 0;
    bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
              (ec || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
              EVP_PKEY_sign(ctx, nullptr, &length, input.data(), input.size()) == 1;
    if (ok) {
        signature.resize(length);
        ok = EVP_PKEY_sign(ctx, signature.data(), &length, input.data(), input.size()) == 1;
        signature.resize(length);
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
        return sw(0x6F00);
    }
    if (ec)
        signature = raw_ecdsa(signature, static_cast<std::size_t>((EVP_PKEY_get_bits(key) + 7) / 8));
    // In T=1 the answer of a case 4 command comes with it when Le leaves room for it.
    const bool answered_at_once = command.apdu_case == 4 && command.le >= signature.size();
    if (m_faults.direct_signature || answered_at_once)
        return data_sw(std::move(signature), 0x9000);
    return with_pending(std::move(signature));
}

Bytes VirtualEidCard::with_pending(Bytes data)
{
    m_pending = std::move(data);
    return sw(static_cast<std::uint16_t>(0x6100 | (m_pending.size() >= 256 ? 0 : m_pending.size())));
}

Bytes VirtualEidCard::get_response(std::span<const std::uint8_t> apdu, const ApduLayout& command)
{
    if (command.apdu_case != 2)
        return sw(0x6700);
    if (apdu[2] != 0x00 || apdu[3] != 0x00)
        return sw(0x6A86);
    if (m_pending.empty())
        return sw(0x6985);
    const std::size_t le = command.le;
    if (le > m_pending.size())
        return sw(static_cast<std::uint16_t>(0x6C00 | m_pending.size()));
    Bytes part(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(le));
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(le));
    if (m_pending.empty())
        return data_sw(std::move(part), 0x9000);
    return data_sw(std::move(part),
                   static_cast<std::uint16_t>(0x6100 | (m_pending.size() >= 256 ? 0 : m_pending.size())));
}

} // namespace vellum::tools::virtual_eid
