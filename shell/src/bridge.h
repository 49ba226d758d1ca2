#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "invoke_message.h"
#include "shell_error.h"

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

// The text of a reply as the bootstrap script reads it: {"ok": bool, "value": ...}.
[[nodiscard]] std::string reply_text(const InvokeReply& reply);

// One call as the bootstrap script posts it: {"cmd": text, "args": value}.
struct CallText {
    std::string cmd;
    nlohmann::ordered_json args;
};

// The largest call text the shell takes, and the deepest nesting of objects and arrays in it (the
// call's own object is level 1). The page's calls are a few hundred bytes at most three levels
// deep; a text past either limit would only cost the process memory, time or its stack.
inline constexpr std::size_t max_call_text_size = 256 * 1024;
inline constexpr std::size_t max_call_text_depth = 64;

// The shell's rejection of a text that is no call; fixed, as all its rejections: the page shows them.
inline constexpr std::string_view invalid_call_text = R"(invalid call: expected {"cmd": text, "args": object})";

// The shell's rejection of a text beyond the limits.
[[nodiscard]] std::string call_beyond_limits_text();

// Whether the text keeps to both limits, else `call_beyond_limits_text`. `outer_depth` is the
// nesting the text stands in (1 for the arguments of a call given on their own). One pass over
// the bytes that builds nothing, so that it can run before anything is parsed.
[[nodiscard]] ShellResult<void> check_call_limits(std::string_view text, std::size_t outer_depth = 0);

// Parses the posted text, after `check_call_limits`; fails with the shell's rejection text when
// the text is beyond the limits or no such object (a missing "args" gives {}). The text may
// carry a PIN or a password: it is wiped in place whatever the outcome (the caller still frees
// it), and so is everything parsed from it except the arguments handed back.
[[nodiscard]] ShellResult<CallText> parse_call_text(std::span<char> text);

} // namespace vellum::shell
