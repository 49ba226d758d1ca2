/*
 * Carries one PIN from the page's submit command to the eID request waiting for it. request_pin
 * makes a fresh PinChannel, puts its sender in the PinState slot, emits the request event and
 * blocks on its PinReceiver, while submit_pin and cancel_pin_request take the sender out of the
 * slot and send on it or drop it. The slot holds one sender at a time, so a newer request
 * displaces an older one, which then sees its sender dropped and ends with pin_cancelled. The slot
 * is reached only through PinChannelAccess under PinState's mutex, and each channel has its own
 * mutex and condition variable.
 */
#include "base/pin_channel.h"

#include <condition_variable>
#include <limits>

namespace vellum::plugin {

namespace detail {

// One PIN, one sender, one receiver; sending never blocks.
class PinChannel {
public:
    // Gives the PIN back when the receiver is gone.
    std::optional<core::SecretString> send(core::SecretString pin)
    {
        std::lock_guard lock(m_mutex);
        // A receiver that has closed will never take the PIN, so it goes back to the caller, which
        // wipes it (submit_pin reports the request as expired).
        if (m_receiver_gone)
            return pin;
        m_pin = std::move(pin);
        m_cv.notify_all();
        return std::nullopt;
    }

    void drop_sender()
    {
        std::lock_guard lock(m_mutex);
        // Marking the sender gone wakes a waiting receiver with no PIN; this is how a cancel or a
        // displacement by a newer request ends the wait.
        m_sender_gone = true;
        m_cv.notify_all();
    }

    std::optional<core::SecretString> drop_receiver()
    {
        std::lock_guard lock(m_mutex);
        // After this flag is set, send hands its PIN back instead of storing it; a PIN stored just
        // before is returned here rather than lost.
        m_receiver_gone = true;
        return take_locked();
    }

    std::optional<core::SecretString> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline)
    {
        std::unique_lock lock(m_mutex);
        // The predicate guards against spurious wakeups; a wait that reaches its deadline still
        // falls through to take_locked and gives whatever is stored, normally none.
        auto ready = [&] { return m_pin.has_value() || m_sender_gone; };
        if (deadline)
            m_cv.wait_until(lock, *deadline, ready);
        else
            m_cv.wait(lock, ready);
        return take_locked();
    }

private:
    std::optional<core::SecretString> take_locked()
    {
        // Moving out of an optional leaves it engaged with a moved-from value, hence the reset, so
        // a second take gives none.
        std::optional<core::SecretString> pin = std::move(m_pin);
        m_pin.reset();
        return pin;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<core::SecretString> m_pin;
    bool m_sender_gone = false;
    bool m_receiver_gone = false;
};

} // namespace detail

// The only code that touches the slot; it holds the lock just to replace, take or drop.
class PinChannelAccess {
public:
    static std::shared_ptr<detail::PinChannel> replace(PinState& state, std::shared_ptr<detail::PinChannel> sender)
    {
        std::lock_guard lock(state.m_mutex);
        return std::exchange(state.m_sender, std::move(sender));
    }
    static std::shared_ptr<detail::PinChannel> take(PinState& state)
    {
        std::lock_guard lock(state.m_mutex);
        return std::exchange(state.m_sender, nullptr);
    }
    // Compared by address: a request that gave up removes only its own sender, and if a newer
    // request has replaced it the slot is left alone and null is returned.
    static std::shared_ptr<detail::PinChannel> take_if_own(PinState& state, const detail::PinChannel* own)
    {
        std::lock_guard lock(state.m_mutex);
        if (state.m_sender.get() != own)
            return nullptr;
        return std::exchange(state.m_sender, nullptr);
    }
};

PinReceiver::~PinReceiver()
{
    // The channel is null only in a moved-from receiver.
    if (m_channel)
        (void)m_channel->drop_receiver(); // a queued PIN is wiped by its destructor
}

std::optional<core::SecretString> PinReceiver::close()
{
    return m_channel->drop_receiver();
}

std::optional<core::SecretString> PinReceiver::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    return m_channel->wait_until(deadline);
}

PinState::~PinState()
{
    if (m_sender)
        m_sender->drop_sender();
}

bool PinState::pending() const
{
    std::lock_guard lock(m_mutex);
    return m_sender != nullptr;
}

std::optional<core::SecretString> wait_for_pin(PinReceiver& receiver, std::chrono::milliseconds timeout)
{
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    std::optional<clock::time_point> deadline;
    // The timeout is compared with the milliseconds left before the clock's largest time point;
    // e.g. 120000 ms normally fits and sets a deadline, while a timeout too large for now +
    // timeout leaves none, so the wait is unbounded instead of overflowing.
    if (timeout < std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now))
        deadline = now + timeout;
    return receiver.wait_until(deadline);
}

nlohmann::ordered_json pin_request_payload(const core::eid::PinRequest& request)
{
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    // Only non_repudiation is reported as "signature"; every other key is "authentication".
    // retriesLeft is always present, null when unknown.
    payload["purpose"] = request.purpose == core::eid::EidKey::non_repudiation ? "signature" : "authentication";
    if (request.retries_left)
        payload["retriesLeft"] = *request.retries_left;
    else
        payload["retriesLeft"] = nullptr;
    return payload;
}

core::Result<core::SecretString> request_pin(shell::AppHandle& app, PinState& state,
                                             const core::eid::PinRequest& request, const PinWait& wait)
{
    auto channel = std::make_shared<detail::PinChannel>();
    PinReceiver receiver(channel);
    // The older request wakes with its sender gone and ends with pin_cancelled.
    if (auto displaced = PinChannelAccess::replace(state, channel))
        displaced->drop_sender();

    // The slot is filled before the page hears of the request, so an answer can never miss it.
    app.emit(pin_request_event, pin_request_payload(request));

    if (auto pin = wait(receiver, pin_request_timeout))
        return std::move(*pin);
    // Close first so that a submit racing with the give-up learns that it came too late
    // instead of having its PIN silently wiped; a PIN that made it in before is used.
    if (auto pin = receiver.close())
        return std::move(*pin);

    if (auto own = PinChannelAccess::take_if_own(state, channel.get()))
        own->drop_sender();
    return std::unexpected(core::CoreError::pin_cancelled());
}

core::eid::SharedPinProvider make_pin_provider(std::shared_ptr<shell::AppHandle> app, std::shared_ptr<PinState> state,
                                               PinWait wait)
{
    return std::make_shared<core::eid::PinProvider>(
        [app = std::move(app), state = std::move(state), wait = std::move(wait)](const core::eid::PinRequest& request) {
            return request_pin(*app, *state, request, wait);
        });
}

PluginResult<void> submit_pin(PinState& state, core::SecretString pin)
{
    // Taking the sender out first means a second submit for the same request finds the slot empty
    // and fails with "no PIN request pending".
    auto sender = PinChannelAccess::take(state);
    if (!sender) {
        pin.wipe();
        return std::unexpected(PluginError::pin("no PIN request pending"));
    }
    // The PIN comes back only when the receiver already closed after giving up; the sender is
    // dropped in either case.
    auto returned = sender->send(std::move(pin));
    sender->drop_sender();
    if (returned) {
        returned->wipe();
        return std::unexpected(PluginError::pin("the PIN request already expired"));
    }
    return {};
}

void cancel_pin_request(PinState& state)
{
    if (auto sender = PinChannelAccess::take(state))
        sender->drop_sender();
}

} // namespace vellum::plugin
