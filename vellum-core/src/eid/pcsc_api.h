#pragma once

// The PC/SC function set the card access uses, behind one small interface so that tests can
// put a simulated reader and card behind it. Production uses pcsc-lite (`pcsc_lite_api`).
// Codes, handles and state bits have the values of the PC/SC specification (WinSCard and
// pcsc-lite agree on them).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vellum::core::eid {

using ScardCode = std::uint32_t;
using ScardHandle = std::int64_t;

namespace scard {
inline constexpr ScardCode success = 0;
inline constexpr ScardCode e_insufficient_buffer = 0x80100008;
inline constexpr ScardCode e_unknown_reader = 0x80100009;
inline constexpr ScardCode e_timeout = 0x8010000A;
inline constexpr ScardCode e_no_smartcard = 0x8010000C;
inline constexpr ScardCode e_sharing_violation = 0x8010000B;
// After a reset the card's protocol is unset until a handle reconnects.
inline constexpr ScardCode e_proto_mismatch = 0x8010000F;
inline constexpr ScardCode f_unknown_error = 0x80100014;
inline constexpr ScardCode e_no_service = 0x8010001D;
inline constexpr ScardCode e_no_readers_available = 0x8010002E;
inline constexpr ScardCode w_reset_card = 0x80100068;
inline constexpr ScardCode w_removed_card = 0x80100069;

inline constexpr std::uint32_t scope_user = 0;
inline constexpr std::uint32_t share_exclusive = 1;
inline constexpr std::uint32_t share_shared = 2;
inline constexpr std::uint32_t protocol_t0 = 1;
inline constexpr std::uint32_t protocol_t1 = 2;
inline constexpr std::uint32_t protocol_raw = 0x10000;
inline constexpr std::uint32_t leave_card = 0;
inline constexpr std::uint32_t reset_card = 1;

inline constexpr std::uint32_t state_unaware = 0x0000;
inline constexpr std::uint32_t state_changed = 0x0002;
inline constexpr std::uint32_t state_unknown = 0x0004;
inline constexpr std::uint32_t state_empty = 0x0010;
inline constexpr std::uint32_t state_present = 0x0020;
inline constexpr std::uint32_t state_inuse = 0x0100;
inline constexpr std::uint32_t state_mute = 0x0200;
} // namespace scard

// One reader-state record of SCardGetStatusChange.
struct ReaderState {
    std::string reader;
    std::uint32_t current_state = scard::state_unaware;
    std::uint32_t event_state = 0;
    std::uint32_t atr_length = 0;
    std::array<std::uint8_t, 36> atr{};
};

class PcscApi {
public:
    virtual ~PcscApi() = default;

    virtual ScardCode establish_context(std::uint32_t scope, ScardHandle& context) = 0;
    virtual ScardCode release_context(ScardHandle context) = 0;
    // SCardListReaders without groups: with `buffer` empty it only reports the size of the
    // multi-string in `size`; otherwise it fills the buffer (double-NUL terminated).
    virtual ScardCode list_readers(ScardHandle context, std::span<char> buffer, std::uint32_t& size) = 0;
    virtual ScardCode get_status_change(ScardHandle context, std::uint32_t timeout_ms,
                                        std::span<ReaderState> states) = 0;
    // SCardConnect, waiting at most `timeout_ms` while another program holds a transaction on
    // the card: `e_timeout` then.
    virtual ScardCode connect(ScardHandle context, const std::string& reader, std::uint32_t share_mode,
                              std::uint32_t preferred_protocols, std::uint32_t timeout_ms, ScardHandle& card,
                              std::uint32_t& active_protocol) = 0;
    // SCardTransmit with the protocol control information of `protocol` and no receive PCI;
    // `received` is set to the number of bytes the card answered.
    virtual ScardCode transmit(ScardHandle card, std::uint32_t protocol, std::span<const std::uint8_t> command,
                               std::span<std::uint8_t> receive, std::size_t& received) = 0;
    virtual ScardCode disconnect(ScardHandle card, std::uint32_t disposition) = 0;
    // SCardBeginTransaction, waiting at most `timeout_ms` while another program holds the
    // card: `e_timeout` then. A card reset since the handle last used it gives `w_reset_card`
    // until `reconnect` acknowledges it.
    virtual ScardCode begin_transaction(ScardHandle card, std::uint32_t timeout_ms) = 0;
    virtual ScardCode end_transaction(ScardHandle card, std::uint32_t disposition) = 0;
    // SCardReconnect of the same handle; `initialization` is a disposition (leave, reset).
    // Waits at most `timeout_ms` while another program holds a transaction on the card:
    // `e_timeout` then.
    virtual ScardCode reconnect(ScardHandle card, std::uint32_t share_mode, std::uint32_t preferred_protocols,
                                std::uint32_t initialization, std::uint32_t timeout_ms,
                                std::uint32_t& active_protocol) = 0;
};

// The monotonic clock and the sleeps of the card exchanges, injectable so that tests of the
// 96 s wait and the retry pauses run at once.
class CardClock {
public:
    virtual ~CardClock() = default;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// Where card access goes: the PC/SC functions and the clock.
struct CardPlatform {
    std::shared_ptr<PcscApi> pcsc;
    std::shared_ptr<CardClock> clock;
};

// pcsc-lite (the daemon pcscd) and the steady clock.
[[nodiscard]] std::shared_ptr<PcscApi> pcsc_lite_api();
[[nodiscard]] std::shared_ptr<CardClock> steady_card_clock();
// The platform of the real card: pcsc-lite and the steady clock.
[[nodiscard]] CardPlatform pcsc_lite_platform();

} // namespace vellum::core::eid
