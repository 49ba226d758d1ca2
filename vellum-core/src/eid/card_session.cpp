#include "eid/card_session.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace vellum::core::eid {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 20> eid_atr_20 = {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
                                                     0x85, 0x04, 0x01, 0x20, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00};
constexpr std::array<std::uint8_t, 13> eid_atr_13 = {0x3B, 0x98, 0x00, 0x40, 0x00, 0x00, 0x00,
                                                     0x00, 0x01, 0x01, 0xAD, 0x13, 0x10};
constexpr std::array<std::uint8_t, 13> eid_atr_13_mask = {0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00,
                                                          0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0};

constexpr std::uint32_t present_or_mute = scard::state_present | scard::state_mute;

CoreError card_error(std::string_view what, ScardCode code)
{
    return CoreError::card(fmt::format("{}: {}", what, scard_error_text(code)));
}

// The time left until the deadline in whole milliseconds, 0 once it passed.
std::uint32_t ms_left(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline)
{
    if (now >= deadline)
        return 0;
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
}

// Another program kept us off the card for the whole card wait.
CoreError held_by_another_program()
{
    return CoreError::card(
        fmt::format("the eID card is held by another program: no transaction within {} s", card_wait_deadline.count()));
}

// As a GetStatusChange timeout: at most 3 s.
std::uint32_t wait_timeout(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline)
{
    return std::min<std::uint32_t>(ms_left(now, deadline), 3000);
}

} // namespace

bool is_eid_atr(std::span<const std::uint8_t> atr) noexcept
{
    if (atr.size() == eid_atr_20.size())
        return std::equal(atr.begin(), atr.end(), eid_atr_20.begin());
    if (atr.size() == eid_atr_13.size()) {
        for (std::size_t i = 0; i < atr.size(); ++i)
            if ((atr[i] & eid_atr_13_mask[i]) != eid_atr_13[i])
                return false;
        return true;
    }
    return false;
}

Result<ScardContext> establish_context(const CardPlatform& platform)
{
    ScardHandle handle = 0;
    const ScardCode rv = platform.pcsc->establish_context(scard::scope_user, handle);
    if (rv != scard::success)
        return std::unexpected(card_error("failed to establish PC/SC context", rv));
    return ScardContext(std::make_shared<const ScardContext::State>(platform, handle));
}

Result<std::vector<std::string>> list_readers(const ScardContext& context)
{
    std::uint32_t size = 0;
    ScardCode rv = context.pcsc().list_readers(context.handle(), {}, size);
    if (rv == scard::e_no_readers_available)
        return std::vector<std::string>{};
    if (rv != scard::success)
        return std::unexpected(card_error("failed to list readers", rv));
    std::vector<char> buffer(std::max<std::uint32_t>(size, 1));
    rv = context.pcsc().list_readers(context.handle(), buffer, size);
    if (rv == scard::e_no_readers_available)
        return std::vector<std::string>{};
    if (rv != scard::success)
        return std::unexpected(card_error("failed to list readers", rv));

    // A multi-string: NUL-separated names up to the first empty one. Never read past what
    // was filled, even when the service forgot the final NULs.
    std::vector<std::string> names;
    const std::size_t filled = std::min<std::size_t>(size, buffer.size());
    std::size_t pos = 0;
    while (pos < filled && buffer[pos] != '\0') {
        const auto end = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(pos),
                                   buffer.begin() + static_cast<std::ptrdiff_t>(filled), '\0');
        names.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(pos), end);
        pos = static_cast<std::size_t>(end - buffer.begin()) + 1;
    }
    return names;
}

CardTransaction::~CardTransaction()
{
    if (m_session != nullptr)
        m_session->end_transaction(m_disposition);
}

bool CardTransaction::card_was_reset() const noexcept
{
    return m_session != nullptr && m_session->m_reset_under_us;
}

CardSession::~CardSession()
{
    if (!m_connected)
        return;
    // pcsc-lite's disconnect lets go of our transaction before it resets the card, and its
    // wait for another program's transaction ends before that program's next one: either
    // way the reset could land inside someone else's transaction. The end of a transaction
    // of ours resets while we still hold the card.
    if (begin_before(clock().now() + release_wait) == scard::success) {
        end_transaction(scard::reset_card);
        (void)m_context.pcsc().disconnect(m_card, scard::leave_card);
        return;
    }
    (void)m_context.pcsc().disconnect(m_card, scard::reset_card);
}

ScardCode CardSession::acknowledge_reset(std::chrono::steady_clock::time_point deadline) const
{
    std::uint32_t protocol = 0;
    const ScardCode rv = m_context.pcsc().reconnect(m_card, scard::share_shared,
                                                    scard::protocol_t0 | scard::protocol_t1, scard::leave_card,
                                                    ms_left(clock().now(), deadline), protocol);
    if (rv == scard::success)
        m_protocol = protocol;
    return rv;
}

void CardSession::end_transaction(std::uint32_t disposition) const
{
    // A reset under the transaction makes pcsc-lite refuse the end until it is acknowledged;
    // the card would otherwise stay locked to this handle.
    if (m_context.pcsc().end_transaction(m_card, disposition) == scard::w_reset_card &&
        acknowledge_reset(clock().now() + release_wait) == scard::success)
        (void)m_context.pcsc().end_transaction(m_card, disposition);
}

ScardCode CardSession::begin_before(std::chrono::steady_clock::time_point deadline) const
{
    PcscApi& pcsc = m_context.pcsc();
    // After a reset under the last transaction the card's protocol may be unset: the
    // reconnect settles it again.
    if (m_reset_under_us)
        if (const ScardCode crv = acknowledge_reset(deadline); crv != scard::success)
            return crv;
    for (int resets = 0;; ++resets) {
        const ScardCode rv = pcsc.begin_transaction(m_card, ms_left(clock().now(), deadline));
        if (rv == scard::success)
            m_reset_under_us = false;
        if (rv != scard::w_reset_card || resets == max_reset_recoveries)
            return rv;
        if (const ScardCode crv = acknowledge_reset(deadline); crv != scard::success)
            return crv;
    }
}

Result<CardTransaction> CardSession::transaction(CardEnd end) const
{
    const ScardCode rv = begin_before(clock().now() + card_wait_deadline);
    if (rv == scard::success)
        return CardTransaction(*this, static_cast<std::uint32_t>(end));
    if (rv == scard::e_timeout)
        return std::unexpected(held_by_another_program());
    if (rv == scard::w_reset_card)
        return std::unexpected(CoreError::card("the eID card keeps being reset by another program"));
    return std::unexpected(card_error("cannot start a transaction on the eID card", rv));
}

std::expected<Bytes, ScardCode> CardSession::transmit(std::span<const std::uint8_t> command, std::size_t capacity) const
{
    Bytes receive(capacity);
    std::size_t received = 0;
    const ScardCode rv = m_context.pcsc().transmit(m_card, m_protocol, command, receive, received);
    if (rv == scard::w_reset_card || rv == scard::e_proto_mismatch)
        m_reset_under_us = true;
    if (rv != scard::success)
        return std::unexpected(rv);
    receive.resize(std::min(received, capacity));
    return receive;
}

namespace {

// Keeps the states of readers still listed, in their order, and adds new readers after them.
void follow_readers(std::vector<ReaderState>& states, const std::vector<std::string>& readers)
{
    std::erase_if(states, [&](const ReaderState& s) {
        return std::find(readers.begin(), readers.end(), s.reader) == readers.end();
    });
    for (const auto& name : readers) {
        const bool known = std::any_of(states.begin(), states.end(),
                                       [&](const ReaderState& s) { return s.reader == name; });
        if (!known)
            states.push_back(ReaderState{.reader = name});
    }
}

// The readers that hold a powered eID card after a status change, which becomes the state the
// next wait starts from.
std::vector<const ReaderState*> readers_with_eid_card(std::vector<ReaderState>& states)
{
    std::vector<const ReaderState*> candidates;
    for (auto& state : states) {
        const auto atr_length = std::min<std::size_t>(state.atr_length, state.atr.size());
        if ((state.event_state & present_or_mute) == scard::state_present &&
            is_eid_atr(std::span(state.atr.data(), atr_length)))
            candidates.push_back(&state);
        state.current_state = state.event_state;
    }
    return candidates;
}

// Connects in shared mode (T=0 or T=1) to the card in the reader.
Result<CardSession> connect_shared(ScardContext context, const std::string& reader)
{
    ScardHandle card = 0;
    std::uint32_t protocol = 0;
    // The connect waits for another program's transaction to end, as long as a transaction of ours would.
    constexpr auto connect_wait = std::chrono::duration_cast<std::chrono::milliseconds>(card_wait_deadline);
    const ScardCode crv = context.pcsc().connect(context.handle(), reader, scard::share_shared,
                                                 scard::protocol_t0 | scard::protocol_t1,
                                                 static_cast<std::uint32_t>(connect_wait.count()), card, protocol);
    if (crv == scard::e_no_smartcard || crv == scard::w_removed_card)
        return std::unexpected(CoreError::no_card());
    if (crv == scard::e_timeout)
        return std::unexpected(held_by_another_program());
    if (crv != scard::success)
        return std::unexpected(card_error("failed to connect to the eID card", crv));
    return CardSession(std::move(context), card, protocol);
}

} // namespace

Result<CardSession> connect_eid_card(const CardPlatform& platform)
{
    ScardContext context = VELLUM_TRY(establish_context(platform));
    CardClock& clock = context.clock();
    const auto deadline = clock.now() + card_wait_deadline;
    std::vector<ReaderState> states;

    for (;;) {
        const std::vector<std::string> readers = VELLUM_TRY(list_readers(context));
        if (readers.empty()) {
            if (clock.now() >= deadline)
                return std::unexpected(CoreError::no_reader());
            clock.sleep_for(1s);
            continue;
        }
        follow_readers(states, readers);

        const ScardCode rv = context.pcsc().get_status_change(context.handle(), wait_timeout(clock.now(), deadline),
                                                              states);
        if (rv == scard::e_unknown_reader) {
            states.clear();
            continue;
        }
        if (rv != scard::success && rv != scard::e_timeout)
            return std::unexpected(card_error("cannot watch the readers", rv));

        const std::vector<const ReaderState*> candidates = readers_with_eid_card(states);
        if (candidates.empty()) {
            if (clock.now() >= deadline)
                return std::unexpected(CoreError::no_card());
            continue;
        }
        if (candidates.size() > 1)
            return std::unexpected(CoreError::several_cards());

        // A card just pushed in is reported present once its ATR is read, while its contacts may
        // still settle; a connect that then failed as no card or a removed card would end the
        // wait at once, so the card gets a moment first.
        clock.sleep_for(150ms);
        return connect_shared(std::move(context), candidates.front()->reader);
    }
}

} // namespace vellum::core::eid
