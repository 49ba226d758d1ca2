#pragma once

// An in-process PC/SC service for tests: readers that come and go, cards with an ATR that
// answer APDUs (scripted, or the virtual eID applet), and a manual clock that the waits and
// sleeps advance instead of blocking.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "eid/pcsc_api.h"

namespace vellum::core::eid::testing {

class ManualClock final : public CardClock {
public:
    std::chrono::steady_clock::time_point now() override { return m_now; }
    void sleep_for(std::chrono::milliseconds d) override
    {
        sleeps.push_back(d);
        advance(d);
    }
    void advance(std::chrono::steady_clock::duration d) { m_now += d; }
    [[nodiscard]] std::chrono::steady_clock::duration elapsed() const { return m_now - m_start; }

    std::vector<std::chrono::milliseconds> sleeps;

private:
    std::chrono::steady_clock::time_point m_start{std::chrono::hours(1)};
    std::chrono::steady_clock::time_point m_now{m_start};
};

struct SimCard {
    Bytes atr;
    bool mute = false;
    std::function<Bytes(const Bytes&)> respond;
};

class SimPcsc final : public PcscApi {
public:
    explicit SimPcsc(std::shared_ptr<ManualClock> clock) : m_clock(std::move(clock)) {}

    // The world. Changes may be scheduled at a time since the start; they apply as the clock
    // passes that time.
    void add_reader(const std::string& name) { m_readers.push_back({name, std::nullopt}); }
    void remove_reader(const std::string& name)
    {
        std::erase_if(m_readers, [&](const Reader& r) { return r.name == name; });
    }
    void insert(const std::string& reader, SimCard card)
    {
        if (auto* r = find(reader))
            r->card = std::move(card);
    }
    void eject(const std::string& reader)
    {
        if (auto* r = find(reader))
            r->card.reset();
    }
    void at(std::chrono::milliseconds since_start, std::function<void()> change)
    {
        // In time order, changes due at the same time in the order given.
        const auto when = m_clock->now() + since_start;
        const auto it = std::upper_bound(m_schedule.begin(), m_schedule.end(), when,
                                         [](auto t, const Scheduled& s) { return t < s.when; });
        m_schedule.insert(it, Scheduled{when, std::move(change)});
    }
    // Runs once just before the next connect, to pull a card in between detection and connection.
    std::function<void()> before_connect;
    // Called when the card is reset (by us or by another program).
    std::function<void()> on_card_reset;
    // Runs before every begin_transaction, to let another program act between two of ours.
    std::function<void()> before_begin;

    // Another program: holds a transaction until that time (the card wait then times out or
    // goes on), or resets the card, which our handle learns at its next call.
    std::optional<std::chrono::steady_clock::time_point> held_until;
    void hold_for(std::chrono::steady_clock::duration d) { held_until = m_clock->now() + d; }
    void reset_by_other()
    {
        reset_card();
        trace.push_back("other reset");
    }

    // Our calls on the card handle in order: "begin", "end leave", "end reset", "tx A4" (the
    // instruction byte), "reconnect", "disconnect reset", "pin asked" (added by tests).
    std::vector<std::string> trace;
    bool in_transaction = false;
    int transmits_outside_transaction = 0;
    [[nodiscard]] std::vector<std::string> last_calls(std::size_t n) const
    {
        return {trace.end() - static_cast<std::ptrdiff_t>(std::min(n, trace.size())), trace.end()};
    }
    // How a release resets the card: inside a transaction of its own, then disconnects.
    static inline const std::vector<std::string> release_calls{"begin", "end reset", "disconnect leave"};
    ScardCode next_begin_error = scard::success;

    // What happened.
    int contexts_open = 0;
    int list_calls = 0;
    int status_calls = 0;
    std::vector<std::uint32_t> timeouts;
    std::vector<std::string> connected_readers;
    std::vector<std::uint32_t> disconnect_dispositions;
    std::vector<Bytes> commands;
    std::vector<std::uint32_t> transmit_protocols;
    ScardCode next_list_error = scard::success;
    ScardCode next_status_error = scard::success;
    ScardCode establish_error = scard::success;
    ScardCode transmit_error = scard::success;
    std::uint32_t protocol = scard::protocol_t0;

    ScardCode establish_context(std::uint32_t, ScardHandle& context) override
    {
        if (establish_error != scard::success)
            return establish_error;
        ++contexts_open;
        context = 0x1000 + contexts_open;
        return scard::success;
    }
    ScardCode release_context(ScardHandle) override
    {
        --contexts_open;
        return scard::success;
    }
    ScardCode list_readers(ScardHandle, std::span<char> buffer, std::uint32_t& size) override
    {
        run_due();
        ++list_calls;
        if (next_list_error != scard::success)
            return std::exchange(next_list_error, scard::success);
        if (m_readers.empty())
            return scard::e_no_readers_available;
        std::string multi;
        for (const auto& r : m_readers) {
            multi += r.name;
            multi.push_back('\0');
        }
        multi.push_back('\0');
        if (buffer.empty()) {
            size = static_cast<std::uint32_t>(multi.size());
            return scard::success;
        }
        if (buffer.size() < multi.size())
            return scard::e_insufficient_buffer;
        std::copy(multi.begin(), multi.end(), buffer.begin());
        size = static_cast<std::uint32_t>(multi.size());
        return scard::success;
    }
    ScardCode get_status_change(ScardHandle, std::uint32_t timeout_ms, std::span<ReaderState> states) override
    {
        ++status_calls;
        timeouts.push_back(timeout_ms);
        if (next_status_error != scard::success)
            return std::exchange(next_status_error, scard::success);
        const auto deadline = m_clock->now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            run_due();
            bool changed = false;
            for (auto& s : states) {
                const Reader* r = find(s.reader);
                if (r == nullptr)
                    return scard::e_unknown_reader;
                const std::uint32_t now_state = state_of(*r);
                s.event_state = now_state;
                s.atr_length = 0;
                if (r->card) {
                    s.atr_length = static_cast<std::uint32_t>(std::min(r->card->atr.size(), s.atr.size()));
                    std::copy_n(r->card->atr.begin(), s.atr_length, s.atr.begin());
                }
                if ((s.current_state & ~scard::state_changed) != now_state) {
                    s.event_state |= scard::state_changed;
                    changed = true;
                }
            }
            if (changed)
                return scard::success;
            if (!m_schedule.empty() && m_schedule.front().when <= deadline) {
                m_clock->advance(m_schedule.front().when - m_clock->now());
                continue;
            }
            m_clock->advance(deadline - m_clock->now());
            return scard::e_timeout;
        }
    }
    ScardCode connect(ScardHandle, const std::string& reader, std::uint32_t share_mode, std::uint32_t preferred,
                      std::uint32_t timeout_ms, ScardHandle& card, std::uint32_t& active_protocol) override
    {
        if (before_connect)
            std::exchange(before_connect, nullptr)();
        run_due();
        share_modes.push_back(share_mode);
        preferred_protocols.push_back(preferred);
        connect_timeouts.push_back(timeout_ms);
        // Like pcscd: a connect waits for the end of another program's transaction.
        if (!wait_while_held(timeout_ms))
            return scard::e_timeout;
        const Reader* r = find(reader);
        if (r == nullptr)
            return scard::e_unknown_reader;
        if (!r->card)
            return scard::e_no_smartcard;
        connected_readers.push_back(reader);
        m_connected = reader;
        m_reset_seen = false;
        card = 0x2000 + static_cast<ScardHandle>(connected_readers.size());
        active_protocol = protocol;
        return scard::success;
    }
    // Runs before every transmit, to let another program's reset slip into our transaction
    // (pcsc-lite's disconnect can do that).
    std::function<void()> before_transmit;

    ScardCode transmit(ScardHandle, std::uint32_t pci_protocol, std::span<const std::uint8_t> command,
                       std::span<std::uint8_t> receive, std::size_t& received) override
    {
        if (before_transmit)
            before_transmit();
        transmit_protocols.push_back(pci_protocol);
        commands.emplace_back(command.begin(), command.end());
        trace.push_back(command.size() >= 2 ? fmt::format("tx {:02X}", command[1]) : "tx");
        if (!in_transaction)
            ++transmits_outside_transaction;
        if (m_reset_seen)
            return scard::w_reset_card;
        if (transmit_error != scard::success)
            return transmit_error;
        const Reader* r = find(m_connected);
        if (r == nullptr || !r->card)
            return scard::w_removed_card;
        const Bytes response = r->card->respond(commands.back());
        if (response.size() > receive.size())
            return scard::e_insufficient_buffer;
        std::copy(response.begin(), response.end(), receive.begin());
        received = response.size();
        return scard::success;
    }
    ScardCode disconnect(ScardHandle, std::uint32_t disposition) override
    {
        disconnect_dispositions.push_back(disposition);
        trace.push_back(disposition == scard::reset_card ? "disconnect reset" : "disconnect leave");
        in_transaction = false;
        if (disposition == scard::reset_card)
            reset_card();
        return scard::success;
    }
    ScardCode begin_transaction(ScardHandle, std::uint32_t timeout_ms) override
    {
        if (before_begin)
            before_begin();
        trace.push_back("begin");
        begin_timeouts.push_back(timeout_ms);
        if (next_begin_error != scard::success)
            return std::exchange(next_begin_error, scard::success);
        // Like pcscd: a reset is reported before any wait for another program's transaction.
        if (m_reset_seen)
            return scard::w_reset_card;
        if (!wait_while_held(timeout_ms))
            return scard::e_timeout;
        in_transaction = true;
        return scard::success;
    }
    ScardCode end_transaction(ScardHandle, std::uint32_t disposition) override
    {
        trace.push_back(disposition == scard::reset_card ? "end reset" : "end leave");
        if (!in_transaction)
            return 0x80100016; // SCARD_E_NOT_TRANSACTED
        if (m_reset_seen)
            return scard::w_reset_card;
        in_transaction = false;
        if (disposition == scard::reset_card)
            reset_card();
        return scard::success;
    }
    ScardCode reconnect(ScardHandle, std::uint32_t share_mode, std::uint32_t, std::uint32_t initialization,
                        std::uint32_t timeout_ms, std::uint32_t& active_protocol) override
    {
        trace.push_back("reconnect");
        reconnect_timeouts.push_back(timeout_ms);
        share_modes.push_back(share_mode);
        // Like pcscd: a reconnect waits for the end of another program's transaction.
        if (!in_transaction && !wait_while_held(timeout_ms))
            return scard::e_timeout;
        if (initialization == scard::reset_card)
            reset_card();
        m_reset_seen = false;
        active_protocol = protocol;
        return scard::success;
    }
    std::vector<std::uint32_t> begin_timeouts;
    std::vector<std::uint32_t> connect_timeouts;
    std::vector<std::uint32_t> reconnect_timeouts;

    std::vector<std::uint32_t> share_modes;
    std::vector<std::uint32_t> preferred_protocols;

private:
    struct Reader {
        std::string name;
        std::optional<SimCard> card;
    };
    struct Scheduled {
        std::chrono::steady_clock::time_point when;
        std::function<void()> change;
    };

    Reader* find(const std::string& name)
    {
        auto it = std::find_if(m_readers.begin(), m_readers.end(), [&](const Reader& r) { return r.name == name; });
        return it == m_readers.end() ? nullptr : &*it;
    }
    static std::uint32_t state_of(const Reader& r)
    {
        if (!r.card)
            return scard::state_empty;
        return scard::state_present | (r.card->mute ? scard::state_mute : 0);
    }
    // Until another program's transaction ends, or false after `timeout_ms` of it.
    bool wait_while_held(std::uint32_t timeout_ms)
    {
        if (!held_until || *held_until <= m_clock->now())
            return true;
        const auto wait = std::chrono::milliseconds(timeout_ms);
        if (*held_until > m_clock->now() + wait) {
            m_clock->advance(wait);
            return false;
        }
        m_clock->advance(*held_until - m_clock->now());
        return true;
    }
    // Like pcsc-lite: every call of the handle reports the reset until it reconnects.
    void reset_card()
    {
        m_reset_seen = true;
        if (on_card_reset)
            on_card_reset();
    }
    void run_due()
    {
        while (!m_schedule.empty() && m_schedule.front().when <= m_clock->now()) {
            auto change = std::move(m_schedule.front().change);
            m_schedule.erase(m_schedule.begin());
            change();
        }
    }

    std::shared_ptr<ManualClock> m_clock;
    std::vector<Reader> m_readers;
    std::vector<Scheduled> m_schedule;
    std::string m_connected;
    bool m_reset_seen = false;
};

// A platform over a fresh simulated service.
struct SimPlatform {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SimPcsc> pcsc = std::make_shared<SimPcsc>(clock);
    [[nodiscard]] CardPlatform platform() const { return CardPlatform{pcsc, clock}; }
};

} // namespace vellum::core::eid::testing
