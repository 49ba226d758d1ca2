#pragma once

#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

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

// One call as the bootstrap script posts it: {"cmd": text, "args": value}.
struct CallText {
    std::string cmd;
    nlohmann::ordered_json args;
};

// Parses the posted text; none when it is no such object (a missing "args" gives {}). The
// text may carry a PIN or a password: it is wiped in place (the caller still frees it), and so
// is everything parsed from it except the arguments handed back.
[[nodiscard]] std::optional<CallText> parse_call_text(std::span<char> text);

} // namespace vellum::shell
