/*
 * Holds one process-wide client identity, stored at most once and readable from any thread.
 */
#include "ra/client_identity.h"

#include <mutex>

namespace vellum::core::ra {

namespace {
std::once_flag stored_once;
std::optional<ClientIdentity> stored;
std::mutex stored_mutex;
} // namespace

ClientIdentity default_client_identity()
{
    return {"vellum-core/0.1.0", std::nullopt};
}

bool set_client_identity(ClientIdentity identity)
{
    bool taken = false;
    // call_once lets only the first store run; later calls leave taken false.
    std::call_once(stored_once, [&] {
        std::lock_guard lock(stored_mutex);
        stored = std::move(identity);
        taken = true;
    });
    return taken;
}

ClientIdentity client_identity()
{
    // The mutex makes a read wait for a store in progress.
    std::lock_guard lock(stored_mutex);
    return stored ? *stored : default_client_identity();
}

} // namespace vellum::core::ra
