#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "core/secret.h"
#include "eid/identity.h"

namespace vellum::core::eid {

// What the signer asks of the PIN provider: which key the PIN is for and, after a PIN the
// card refused, the tries the card reported as left.
struct PinRequest {
    EidKey purpose = EidKey::authentication;
    std::optional<std::uint8_t> retries_left;
};

// The callback through which a signer obtains the PIN. Shared by the signers of one command;
// its mutex serialises the calls. It blocks until the user answers, and gives the PIN or
// `pin_cancelled`.
class PinProvider {
public:
    using Function = std::function<Result<SecretString>(const PinRequest&)>;

    explicit PinProvider(Function f) : m_function(std::move(f)) {}

    [[nodiscard]] Result<SecretString> ask(const PinRequest& request)
    {
        std::lock_guard lock(m_mutex);
        return m_function(request);
    }

private:
    std::mutex m_mutex;
    Function m_function;
};

using SharedPinProvider = std::shared_ptr<PinProvider>;

} // namespace vellum::core::eid
