#include "bridge.h"

#include <string_view>

#include <fmt/format.h>

#include "wipe.h"

namespace vellum::shell {

namespace {

// Replies are {"ok": bool, "value": ...} text; a rejection carries the value itself (an error
// record object or the shell's text), never an Error wrapped around it.
constexpr std::string_view common = R"JS((function () {
  'use strict';
  if (window.__VELLUM_BRIDGE__) return;
  const handlers = new Map();
  const transport = (function () {
    @TRANSPORT@
  })();

  function invoke(cmd, args) {
    return new Promise(function (resolve) {
      resolve(transport.post(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args })));
    }).then(function (text) {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.value;
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: the handler must be a function');
    return transport.ready().then(function () {
      return invoke('plugin:event|listen', { event: String(event) });
    }).then(function (id) {
      let byId = handlers.get(String(event));
      if (!byId) { byId = new Map(); handlers.set(String(event), byId); }
      byId.set(id, handler);
      return id;
    });
  }

  function unlisten(event, id) {
    const byId = handlers.get(String(event));
    if (byId) byId.delete(id);
    return invoke('plugin:event|unlisten', { event: String(event), eventId: id }).then(function () {});
  }

  function deliver(event, payloadText) {
    const byId = handlers.get(event);
    if (!byId) return;
    const payload = JSON.parse(payloadText);
    for (const handler of Array.from(byId.values())) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  }

  Object.defineProperty(window, '__VELLUM_BRIDGE__', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, __deliver: deliver }),
    writable: false, enumerable: false, configurable: false
  });
  transport.start(deliver);
})();
)JS";

constexpr std::string_view webkit_transport = R"JS(
    const handler = window.webkit.messageHandlers.vellum;
    return {
      post: function (text) { return handler.postMessage(text); },
      ready: function () { return Promise.resolve(); },
      start: function () {}
    };
)JS";

constexpr std::string_view http_transport = R"JS(
    let opened = null;
    let deliverTo = null;
    return {
      post: function (text) {
        return fetch('/__vellum/invoke', {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text
        }).then(function (r) { return r.text(); });
      },
      // Listening waits for the event stream, so no event sent after listen() resolves is lost.
      ready: function () {
        if (!opened) {
          opened = new Promise(function (resolve) {
            const source = new EventSource('/__vellum/events');
            source.onopen = function () { resolve(); };
            source.onmessage = function (m) {
              const e = JSON.parse(m.data);
              if (deliverTo) deliverTo(e.event, JSON.stringify(e.payload));
            };
          });
        }
        return opened;
      },
      start: function (deliver) { deliverTo = deliver; }
    };
)JS";

// Whether the objects and arrays of the text, counted from `depth`, nest no deeper than the
// limit. Brackets count outside strings only: up to a JSON parser's first error this is the
// depth the parser reaches, and past that error it builds nothing more.
bool nests_within_limit(std::string_view text, std::size_t depth) noexcept
{
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > max_call_text_depth)
                return false;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

} // namespace

std::string bootstrap_script(BridgeTransport transport)
{
    std::string script(common);
    const std::string_view marker = "@TRANSPORT@";
    script.replace(script.find(marker), marker.size(),
                   transport == BridgeTransport::webkit ? webkit_transport : http_transport);
    return script;
}

std::string call_beyond_limits_text()
{
    return fmt::format("invalid call: expected at most {} bytes and {} levels of nesting", max_call_text_size,
                       max_call_text_depth);
}

std::expected<void, std::string> check_call_limits(std::string_view text, std::size_t outer_depth)
{
    if (text.size() <= max_call_text_size && nests_within_limit(text, outer_depth))
        return {};
    return std::unexpected(call_beyond_limits_text());
}

std::expected<CallText, std::string> parse_call_text(std::span<char> text)
{
    if (auto within = check_call_limits(std::string_view(text.data(), text.size())); !within) {
        wipe_bytes(text.data(), text.size());
        return std::unexpected(std::move(within.error()));
    }
    auto message = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
    wipe_bytes(text.data(), text.size());
    std::expected<CallText, std::string> call = std::unexpected(std::string(invalid_call_text));
    if (message.is_object() && message.contains("cmd") && message["cmd"].is_string()) {
        call.emplace();
        call->cmd = message["cmd"].get<std::string>();
        auto args = message.find("args");
        call->args = args != message.end() ? std::move(*args) : nlohmann::ordered_json::object();
    }
    wipe_json(message);
    return call;
}

} // namespace vellum::shell
