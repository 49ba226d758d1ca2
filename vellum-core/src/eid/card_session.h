#pragma once

// The PC/SC context, the wait for exactly one Belgian eID card, and the connected card.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "eid/pcsc_api.h"
#include "eid/scard_texts.h"

namespace vellum::core::eid {

using core::Bytes; // also spelt eid::Bytes by its callers

// Whether an ATR is that of a Belgian eID card: the 20-byte ATR, or the 13-byte family under
// its mask.
[[nodiscard]] bool is_eid_atr(std::span<const std::uint8_t> atr) noexcept;

// A PC/SC context, shared by reference count; the last share releases it.
class ScardContext {
public:
    [[nodiscard]] ScardHandle handle() const noexcept { return m_state->handle; }
    [[nodiscard]] PcscApi& pcsc() const noexcept { return *m_state->platform.pcsc; }
    [[nodiscard]] CardClock& clock() const noexcept { return *m_state->platform.clock; }

private:
    struct State {
        CardPlatform platform;
        ScardHandle handle = 0;
        State(CardPlatform p, ScardHandle h) : platform(std::move(p)), handle(h) {}
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State() { (void)platform.pcsc->release_context(handle); }
    };
    explicit ScardContext(std::shared_ptr<const State> state) : m_state(std::move(state)) {}
    friend Result<ScardContext> establish_context(const CardPlatform& platform);

    std::shared_ptr<const State> m_state;
};

// Opens a context of user scope. Fails with `card` "failed to establish PC/SC context: {}".
[[nodiscard]] Result<ScardContext> establish_context(const CardPlatform& platform);

// The reader names in the order PC/SC lists them, as raw bytes (not checked for UTF-8).
// "no readers available" gives an empty list; any other failure `card` "failed to list
// readers: {}".
[[nodiscard]] Result<std::vector<std::string>> list_readers(const ScardContext& context);

class CardSession;

// A PC/SC transaction on the connected card: no other program's command comes between the
// commands sent while it lives. Ends when released, leaving the card as it is or resetting
// it (which clears the verified PIN before anyone else reaches the card).
class CardTransaction {
public:
    // Whether a command inside it failed because the card was reset under it: pcsc-lite lets
    // another program's disconnect with a reset slip in just after a transaction begins. The
    // caller may then start over in a new transaction.
    [[nodiscard]] bool card_was_reset() const noexcept;

    CardTransaction(const CardTransaction&) = delete;
    CardTransaction& operator=(const CardTransaction&) = delete;
    CardTransaction(CardTransaction&& other) noexcept
        : m_session(std::exchange(other.m_session, nullptr)), m_disposition(other.m_disposition)
    {
    }
    CardTransaction& operator=(CardTransaction&&) = delete;
    ~CardTransaction();

private:
    friend class CardSession;
    CardTransaction(const CardSession& session, std::uint32_t disposition)
        : m_session(&session), m_disposition(disposition)
    {
    }

    const CardSession* m_session;
    std::uint32_t m_disposition;
};

// How a transaction leaves the card.
enum class CardEnd : std::uint32_t { leave = scard::leave_card, reset = scard::reset_card };

// A connected eID card. Owned by the command's body and lent to the file reader and the
// signers; released with a card reset.
class CardSession {
public:
    CardSession(ScardContext context, ScardHandle card, std::uint32_t protocol)
        : m_context(std::move(context)), m_card(card), m_protocol(protocol)
    {
    }
    CardSession(const CardSession&) = delete;
    CardSession& operator=(const CardSession&) = delete;
    CardSession(CardSession&& other) noexcept
        : m_context(other.m_context), m_card(other.m_card), m_protocol(other.m_protocol),
          m_connected(std::exchange(other.m_connected, false))
    {
    }
    CardSession& operator=(CardSession&&) = delete;
    // Resets the card at the end of a transaction of its own (waiting a little for another
    // program to let go), so that the reset never lands inside another program's
    // transaction, then disconnects.
    ~CardSession();

    // Sends one command APDU with the PCI of the active protocol into a buffer of `capacity`
    // bytes; gives the answer (data and status bytes) or the PC/SC code. The status word is
    // not looked at.
    [[nodiscard]] std::expected<Bytes, ScardCode> transmit(std::span<const std::uint8_t> command,
                                                           std::size_t capacity) const;

    // Starts a transaction, waiting up to the card wait (96 s) while another program holds
    // the card. A reset since our last transaction (ours or another program's) is
    // acknowledged by reconnecting, which loses nothing: every transaction starts from the
    // master file and verifies its own PIN. Fails with `card`: another program holds the
    // card, the card keeps being reset, or a PC/SC failure.
    [[nodiscard]] Result<CardTransaction> transaction(CardEnd end) const;

    [[nodiscard]] std::uint32_t active_protocol() const noexcept { return m_protocol; }
    [[nodiscard]] CardClock& clock() const noexcept { return m_context.clock(); }

private:
    friend class CardTransaction;
    [[nodiscard]] ScardCode begin_before(std::chrono::steady_clock::time_point deadline) const;
    [[nodiscard]] ScardCode acknowledge_reset(std::chrono::steady_clock::time_point deadline) const;
    void end_transaction(std::uint32_t disposition) const;

    ScardContext m_context;
    ScardHandle m_card;
    // A reconnect after a reset may settle on another protocol.
    mutable std::uint32_t m_protocol;
    // Set by a transmit that finds the card reset; cleared when a transaction begins.
    mutable bool m_reset_under_us = false;
    bool m_connected = true;
};

// The longest wait for the card, and for a transaction while another program holds it.
inline constexpr std::chrono::seconds card_wait_deadline{96};
// How long the release waits for a transaction to reset the card in, and the end of a transaction
// for a reset under it to be acknowledged.
inline constexpr std::chrono::seconds release_wait{2};
// Resets acknowledged in a row before a transaction gives up.
inline constexpr int max_reset_recoveries = 3;

// Opens a context and waits up to 96 s for exactly one eID card, then connects to it in
// shared mode (T=0 or T=1). Fails with `no_reader` / `no_card` once the deadline passed,
// `several_cards` at once when two or more eID cards are present, `no_card` when the card
// went before the connection, and `card` for PC/SC failures and when another program's
// transaction keeps the connection off the card for the card wait (96 s).
[[nodiscard]] Result<CardSession> connect_eid_card(const CardPlatform& platform);

} // namespace vellum::core::eid
