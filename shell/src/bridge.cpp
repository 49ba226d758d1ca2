#include "bridge.h"

#include <string_view>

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

} // namespace

std::string bootstrap_script(BridgeTransport transport)
{
    std::string script(common);
    const std::string_view marker = "@TRANSPORT@";
    script.replace(script.find(marker), marker.size(),
                   transport == BridgeTransport::webkit ? webkit_transport : http_transport);
    return script;
}

std::optional<CallText> parse_call_text(std::span<char> text)
{
    auto message = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
    wipe_bytes(text.data(), text.size());
    std::optional<CallText> call;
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
