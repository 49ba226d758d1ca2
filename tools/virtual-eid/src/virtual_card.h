#pragma once

// The applet of a virtual Belgian eID card: the files the system reads and the commands it
// sends (ISO 7816-4 SELECT by path or by file identifier, READ BINARY, MANAGE SECURITY
// ENVIRONMENT, VERIFY, PERFORM SECURITY OPERATION: COMPUTE DIGITAL SIGNATURE, GET RESPONSE),
// with knobs for the faults tests need. Used in process by unit tests and over vpcd by the
// `virtual-eid` tool. As strict as a real card where programs could come to rely on leniency:
// - it speaks T=0 alone, as eID cards do: a command that sends and returns data (case 4) goes
//   without Le and its data comes with GET RESPONSE; one that carries Le is answered 6700;
// - every command must have the layout of its case (ISO 7816-4 section 5.1), else 6700;
// - SELECT by path (P1 08) selects EFs alone, as the card's manuals say; a DF is selected by its
//   file identifier (P1 02): a child of the current DF, or the master file 3F00;
// - the signing keys belong to the Belpic DF (3F00 DF00), so MANAGE SECURITY ENVIRONMENT works
//   only while it is the current DF, and a reset returns to the master file;
// - certificate files run on past their certificates.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "card_pki.h"

namespace vellum::tools::virtual_eid {

// The 20-byte ATR of the eID card and a 13-byte variant of the newer cards.
inline constexpr std::array<std::uint8_t, 20> atr_20 = {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
                                                        0x85, 0x04, 0x01, 0x20, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00};
inline constexpr std::array<std::uint8_t, 13> atr_13 = {0x3B, 0x98, 0x13, 0x40, 0x0A, 0x1B, 0x2C,
                                                        0x3D, 0x01, 0x01, 0xAD, 0x13, 0x1F};
// The eID ATR's historical bytes after TD1 = 01, which offers T=1 alone (ISO 7816-3, the ATR's
// interface bytes), and the check byte TCK that T=1 requires. No eID card has it: only tests that connect without
// the eID ATR check meet it.
inline constexpr std::array<std::uint8_t, 19> atr_t1 = {0x3B, 0x8F, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85, 0x04,
                                                        0x01, 0x20, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00, 0x3A};

// The transmission protocol the card speaks: T=0, as eID cards, or T=1 for tests of the other
// path. The reader's driver does not tell the card, so the card takes it from its setting.
enum class Protocol : std::uint8_t { t0, t1 };

struct ApduLayout;

struct Identity {
    std::string ssin = "85073003328";
    std::string first_names = "Alice Marie";
    std::string last_name = "Peeters";
    std::optional<std::string> middle_name;
    std::string card_number = "592123456789";
};

// A reader that loses the answer to a READ BINARY, as readers of one chip family do in the
// middle of a file: the card's answer at that offset of that file becomes an empty answer with
// 9000, the status 6B00 (as past the end), or the first half of the chunk with 9000.
struct DroppedChunk {
    enum class As : std::uint8_t { empty, end_of_file, half };
    // The file's own identifier, the last two bytes of its path (5038 the authentication
    // certificate).
    std::uint16_t file = 0;
    std::size_t offset = 0;
    As as = As::empty;
    // Every read at that offset, not only the first.
    bool always = false;
};

struct Faults {
    // The next n SELECT / READ BINARY commands are answered 6982 (security status not satisfied).
    int answer_6982 = 0;
    // The card gives no ATR. In process a simulated reader reports it present but mute; over
    // vpcd, pcscd shows the reader empty.
    bool mute = false;
    // The card leaves the reader after this many APDUs.
    std::optional<int> remove_after;
    // Every response is cut to at most this many bytes.
    std::optional<std::size_t> truncate_to;
    // Answer the signature at once with 9000 instead of 61xx and GET RESPONSE.
    bool direct_signature = false;
    // Certificate files hold their DER alone, without the zero bytes up to the file's size that
    // follow it on real cards. Read at construction.
    bool exact_certificate_files = false;
    std::optional<DroppedChunk> dropped_chunk;
};

// The tag-length-value identity file (tags 1 to 16 of the eID identity file).
[[nodiscard]] Bytes build_identity_file(const Identity& identity);

class VirtualEidCard {
public:
    VirtualEidCard(CardPki pki, Identity identity, std::string pin, Bytes atr, Faults faults = {},
                   Protocol protocol = Protocol::t0);

    [[nodiscard]] const Bytes& atr() const noexcept { return m_atr; }
    [[nodiscard]] bool mute() const noexcept { return m_faults.mute; }
    [[nodiscard]] bool removed() const noexcept { return m_removed; }
    [[nodiscard]] int pin_tries_left() const noexcept { return m_tries_left; }
    void set_pin_tries_left(int tries) noexcept { m_tries_left = tries; }
    [[nodiscard]] Faults& faults() noexcept { return m_faults; }
    [[nodiscard]] const CardPki& pki() const noexcept { return m_pki; }
    // Replaces (or adds) a file, for tests of odd file sizes.
    void set_file(const std::array<std::uint8_t, 6>& path, Bytes content) { m_files[path] = std::move(content); }

    // Power-up and reset return to the master file and clear the security state (selected
    // file, environment, verified PIN).
    void reset();
    // One command APDU in, the response APDU (data, SW1, SW2) out.
    [[nodiscard]] Bytes process(std::span<const std::uint8_t> apdu);

private:
    Bytes respond(std::span<const std::uint8_t> apdu);
    Bytes select(std::span<const std::uint8_t> apdu, const ApduLayout& command);
    Bytes select_path(std::span<const std::uint8_t> path);
    Bytes select_identifier(std::span<const std::uint8_t> identifier);
    void enter_df(Bytes df, std::optional<std::array<std::uint8_t, 6>> file);
    [[nodiscard]] bool holds_df(const Bytes& df) const;
    Bytes read_binary(std::span<const std::uint8_t> apdu, const ApduLayout& command);
    Bytes manage_security_environment(std::span<const std::uint8_t> apdu, const ApduLayout& command);
    Bytes verify(std::span<const std::uint8_t> apdu, const ApduLayout& command);
    Bytes compute_signature(std::span<const std::uint8_t> apdu, const ApduLayout& command);
    Bytes get_response(std::span<const std::uint8_t> apdu, const ApduLayout& command);
    Bytes with_pending(Bytes data);

    CardPki m_pki;
    std::string m_pin;
    Bytes m_atr;
    Faults m_faults;
    Protocol m_protocol;
    bool m_chunk_dropped = false;
    std::map<std::array<std::uint8_t, 6>, Bytes> m_files;
    std::optional<std::array<std::uint8_t, 6>> m_selected;
    // The path of the current DF from the master file: 3F00, or 3F00 and a DF's identifier.
    Bytes m_current_df;
    std::optional<std::uint8_t> m_key_reference;
    std::optional<std::uint8_t> m_algorithm;
    bool m_pin_verified = false;
    int m_tries_left = 3;
    Bytes m_pending;
    int m_apdu_count = 0;
    bool m_removed = false;
};

} // namespace vellum::tools::virtual_eid
