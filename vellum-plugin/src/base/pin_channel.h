#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "base/plugin_error.h"
#include "core/error.h"
#include "core/secret.h"
#include "eid/pin.h"

namespace vellum::plugin {

inline constexpr std::string_view pin_request_event = "vellum://pin-request";

// How long a PIN request waits for the page's answer.
inline constexpr std::chrono::milliseconds pin_request_timeout = std::chrono::seconds(120);

namespace detail {
class PinChannel;
}

// The receiving end of one PIN request's single-use channel.
class PinReceiver {
public:
    explicit PinReceiver(std::shared_ptr<detail::PinChannel> channel) : m_channel(std::move(channel)) {}
    PinReceiver(const PinReceiver&) = delete;
    PinReceiver& operator=(const PinReceiver&) = delete;
    PinReceiver(PinReceiver&&) noexcept = default;
    PinReceiver& operator=(PinReceiver&&) noexcept = default;
    // Closes the channel; a PIN still queued in it is wiped.
    ~PinReceiver();

    // Waits until a PIN arrives, the sender is dropped, or the deadline passes (no deadline:
    // waits without limit). Gives the PIN, or none.
    [[nodiscard]] std::optional<core::SecretString> wait_until(
        std::optional<std::chrono::steady_clock::time_point> deadline);
    // Closes the receiving side: a later send fails. Gives a PIN that was queued just before.
    [[nodiscard]] std::optional<core::SecretString> close();

private:
    std::shared_ptr<detail::PinChannel> m_channel;
};

// The plug-in's shared PIN state: one lock around the sender of the pending PIN request.
// Shared by reference counting between the managed state, every PIN provider and the PIN
// commands.
class PinState {
public:
    PinState() = default;
    PinState(const PinState&) = delete;
    PinState& operator=(const PinState&) = delete;
    // A request still pending ends with pin_cancelled.
    ~PinState();

    // Whether a request is waiting for a PIN.
    [[nodiscard]] bool pending() const;

private:
    friend class PinChannelAccess;
    mutable std::mutex m_mutex;
    std::shared_ptr<detail::PinChannel> m_sender;
};

// How a PIN request waits: given the receiver and the time allowed, gives the PIN or none.
// Tests replace it to observe the wait and end it at once.
using PinWait = std::function<std::optional<core::SecretString>(PinReceiver&, std::chrono::milliseconds)>;

// Waits on the steady clock; a deadline that cannot be represented waits without limit.
[[nodiscard]] std::optional<core::SecretString> wait_for_pin(PinReceiver& receiver, std::chrono::milliseconds timeout);

// Asks the page for a PIN: takes the slot (a pending older request loses it and ends with
// pin_cancelled), emits "vellum://pin-request" {"purpose","retriesLeft"} and waits up to
// 120 s. Gives the PIN or pin_cancelled. A request that gives up empties the slot only if it
// still holds its own sender, so a newer request stays pending.
[[nodiscard]] core::Result<core::SecretString> request_pin(shell::AppHandle& app, PinState& state,
                                                           const core::eid::PinRequest& request,
                                                           const PinWait& wait = wait_for_pin);

// The PIN provider handed to the eID signer of one command.
[[nodiscard]] core::eid::SharedPinProvider make_pin_provider(std::shared_ptr<shell::AppHandle> app,
                                                             std::shared_ptr<PinState> state,
                                                             PinWait wait = wait_for_pin);

// The payload of "vellum://pin-request".
[[nodiscard]] nlohmann::ordered_json pin_request_payload(const core::eid::PinRequest& request);

// Hands the PIN to the pending request. Fails with pin "no PIN request pending" or "the PIN
// request already expired"; the PIN is wiped whenever it is not delivered.
[[nodiscard]] PluginResult<void> submit_pin(PinState& state, core::SecretString pin);

// Drops the pending request's sender (that request ends with pin_cancelled at once); nothing
// pending is fine.
void cancel_pin_request(PinState& state);

} // namespace vellum::plugin
