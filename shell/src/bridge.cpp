/*
 * Builds the page-side bridge script and turns posted call texts into a command and its arguments.
 * The bootstrap script is one shared body with a transport-specific block spliced in, and replies
 * go back as an ok/value envelope. An incoming text first passes a cheap scan of size and nesting.
 * It is then parsed by a SAX builder that assembles each object or array only when it closes. The
 * raw text and every parsed piece not handed back are wiped, whether parsing succeeds or not.
 */
#include "bridge.h"

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Spliced in at the marker as the body of a function that returns the post/ready/start object the
// shared script expects; events come in through __deliver, so ready resolves at once and start
// does nothing.
constexpr std::string_view webkit_transport = R"JS(
    const handler = window.webkit.messageHandlers.vellum;
    return {
      post: function (text) { return handler.postMessage(text); },
      ready: function () { return Promise.resolve(); },
      start: function () {}
    };
)JS";

// Each call is a fetch POST whose response body is the reply text; ready opens one EventSource
// shared by later calls and resolves when it connects, while start only records where incoming
// events go.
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
    // Escape state matters only inside a string: a backslash skips the next byte, a quote
    // included, so in "a\"{" the brace stays inside the string and adds no depth.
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
            // Checked on the way in, so "[[" starting from depth 63 fails at the second bracket
            // without reading further.
            if (++depth > max_call_text_depth)
                return false;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

using json = nlohmann::ordered_json;

// Builds the value of a call text, each object at once from its gathered members. nlohmann's own
// builder looks each key up among the ones before it, and the vector of an ordered object copies
// its members, deep values and all, each time it grows: a call text of 256 KiB took seconds.
// Whatever it holds when it ends, a parse error included, is wiped.
class CallBuilder final : public nlohmann::json_sax<json> {
public:
    CallBuilder() = default;
    CallBuilder(const CallBuilder&) = delete;
    CallBuilder& operator=(const CallBuilder&) = delete;
    // After a parse error the stack can still hold half-built frames, so every pending member and
    // item is wiped as well as the result.
    ~CallBuilder() override
    {
        for (Frame& frame : m_stack) {
            for (auto& member : frame.members)
                wipe_json(member.second);
            for (json& item : frame.items)
                wipe_json(item);
        }
        wipe_json(m_result);
    }

    [[nodiscard]] json& result() noexcept { return m_result; }

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t&) override { return add(value); }
    bool string(string_t& value) override
    {
        // The parser's own copy of the text, a PIN perhaps, goes at once.
        json text(value);
        wipe_text(value);
        return add(std::move(text));
    }
    // Returning false makes sax_parse stop and report failure, as parse_error does.
    bool binary(binary_t&) override { return false; } // never in JSON text
    bool start_object(std::size_t) override
    {
        // An object frame gathers key/value pairs; an array frame, with is_object false, gathers
        // plain items.
        m_stack.emplace_back().is_object = true;
        return true;
    }
    bool key(string_t& name) override
    {
        // Held until the value arrives; add then moves it into the member, leaving the field empty
        // for the next key.
        m_stack.back().key = name;
        return true;
    }
    bool end_object() override
    {
        Frame frame = pop();
        // A repeated key keeps its first place and takes its last value, as nlohmann's parse does.
        std::unordered_map<std::string_view, std::size_t> place;
        place.reserve(frame.members.size());
        std::vector<std::pair<std::string, json>*> kept;
        for (auto& member : frame.members) {
            auto [at, first] = place.try_emplace(member.first, kept.size());
            if (first) {
                kept.push_back(&member);
            } else {
                wipe_json(kept[at->second]->second);
                kept[at->second]->second = std::move(member.second);
            }
        }
        json object = json::object();
        // Keys are already unique, so members go straight into the ordered map's underlying
        // vector, reserved once, skipping the per-key lookup its own insert would make.
        auto& members = static_cast<json::object_t::Container&>(object.get_ref<json::object_t&>());
        members.reserve(kept.size());
        for (auto* member : kept)
            members.emplace_back(std::move(member->first), std::move(member->second));
        return add(std::move(object));
    }
    bool start_array(std::size_t) override
    {
        m_stack.emplace_back();
        return true;
    }
    bool end_array() override
    {
        json array = json::array();
        // The gathered items become the array's vector in one assignment.
        array.get_ref<json::array_t&>() = pop().items;
        return add(std::move(array));
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool is_object = false;
        std::string key;
        std::vector<std::pair<std::string, json>> members;
        std::vector<json> items;
    };

    Frame pop()
    {
        Frame frame = std::move(m_stack.back());
        m_stack.pop_back();
        return frame;
    }

    bool add(json value)
    {
        // A value with no open container is the top-level value; inside an object it pairs with
        // the key seen last.
        if (m_stack.empty()) {
            m_result = std::move(value);
        } else if (Frame& frame = m_stack.back(); frame.is_object) {
            frame.members.emplace_back(std::move(frame.key), std::move(value));
        } else {
            frame.items.push_back(std::move(value));
        }
        return true;
    }

    std::vector<Frame> m_stack;
    json m_result;
};

} // namespace

std::string bootstrap_script(BridgeTransport transport)
{
    std::string script(common);
    const std::string_view marker = "@TRANSPORT@";
    // Only the first marker is replaced, and the shared script holds exactly one.
    script.replace(script.find(marker), marker.size(),
                   transport == BridgeTransport::webkit ? webkit_transport : http_transport);
    return script;
}

std::string reply_text(const InvokeReply& reply)
{
    const json envelope{{"ok", reply.ok}, {"value", reply.value}};
    // An indent of -1 gives compact text; ensure_ascii false keeps non-ASCII as UTF-8, and invalid
    // UTF-8 in a string is replaced instead of making dump throw.
    return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string call_beyond_limits_text()
{
    return fmt::format("invalid call: expected at most {} bytes and {} levels of nesting", max_call_text_size,
                       max_call_text_depth);
}

ShellResult<void> check_call_limits(std::string_view text, std::size_t outer_depth)
{
    // Size is checked first, so the depth scan never walks a text over the size limit.
    if (text.size() <= max_call_text_size && nests_within_limit(text, outer_depth))
        return {};
    return std::unexpected(ShellError(call_beyond_limits_text()));
}

ShellResult<CallText> parse_call_text(std::span<char> text)
{
    if (auto within = check_call_limits(std::string_view(text.data(), text.size())); !within) {
        // Wiped even when refused, since a refused text can still carry a secret.
        wipe_bytes(text.data(), text.size());
        return std::unexpected(std::move(within.error()));
    }
    CallBuilder builder;
    // Parsing stops at the first error, and the text is wiped right after, whatever the outcome.
    const bool parsed = json::sax_parse(text.begin(), text.end(), &builder);
    wipe_bytes(text.data(), text.size());
    // Starts as the rejection and becomes a value only when the result is an object whose cmd is a
    // string; any other shape, or a failed parse, keeps the rejection.
    ShellResult<CallText> call = std::unexpected(ShellError(std::string(invalid_call_text)));
    json& message = builder.result();
    if (parsed && message.is_object() && message.contains("cmd") && message["cmd"].is_string()) {
        call.emplace();
        call->cmd = message["cmd"].get<std::string>();
        auto args = message.find("args");
        // args is moved out, so the builder's destructor wipes only the rest; it is taken as is,
        // of any JSON type, and a missing one becomes an empty object.
        call->args = args != message.end() ? std::move(*args) : json::object();
    }
    return call;
}

} // namespace vellum::shell
