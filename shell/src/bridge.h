#pragma once

#include <string>

namespace vellum::shell {

// How the bootstrap script reaches the shell.
enum class BridgeTransport {
    // The web view's script message handler "vellum" (a promise of the reply text); events
    // arrive through window.__VELLUM_BRIDGE__.__deliver(event, payloadText).
    webkit,
    // HTTP on the page's own origin: POST /__vellum/invoke, events as server-sent events from
    // /__vellum/events (test host only).
    http,
};

// The script run at document start that defines window.__VELLUM_BRIDGE__ with
// invoke(cmd, args) -> Promise, listen(event, handler) -> Promise<number> and
// unlisten(event, id) -> Promise<void>.
[[nodiscard]] std::string bootstrap_script(BridgeTransport transport);

} // namespace vellum::shell
