#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "shell_error.h"
#include "wipe.h"

namespace vellum::shell {

// The answer to one call of the page: resolved with a JSON value, or rejected with an error
// value (an error record object, or the shell's own text as a JSON string).
struct InvokeReply {
    bool ok = true;
    nlohmann::ordered_json value;
};

// The rejection that carries the shell's own text.
[[nodiscard]] inline InvokeReply shell_rejection(ShellError error)
{
    return {false, nlohmann::ordered_json(std::move(error).text())};
}

// One call of the page to a plug-in command. Move-only; answered exactly once.
class InvokeMessage {
public:
    using Responder = std::function<void(InvokeReply)>;

    InvokeMessage(nlohmann::ordered_json args, std::shared_ptr<AppHandle> app, Responder responder)
        : m_args(std::move(args)), m_app(std::move(app)), m_responder(std::move(responder))
    {
    }
    InvokeMessage(const InvokeMessage&) = delete;
    InvokeMessage& operator=(const InvokeMessage&) = delete;
    InvokeMessage(InvokeMessage&& other) noexcept
        : m_args(std::move(other.m_args)), m_repeated_keys(std::move(other.m_repeated_keys)),
          m_app(std::move(other.m_app)), m_responder(std::exchange(other.m_responder, nullptr))
    {
    }
    InvokeMessage& operator=(InvokeMessage&& other) noexcept
    {
        if (this != &other) {
            drop();
            wipe_json(m_args);
            m_args = std::move(other.m_args);
            m_repeated_keys = std::move(other.m_repeated_keys);
            m_app = std::move(other.m_app);
            m_responder = std::exchange(other.m_responder, nullptr);
        }
        return *this;
    }
    // A message dropped without an answer still answers the page, so no call stays open. The
    // arguments may hold secrets (PIN, passwords): they are wiped, not only freed.
    ~InvokeMessage()
    {
        drop();
        wipe_json(m_args);
    }

    [[nodiscard]] const nlohmann::ordered_json& args() const noexcept { return m_args; }
    // For a handler that wipes the copies of secrets (PIN, passwords) once it has decoded them.
    [[nodiscard]] nlohmann::ordered_json& mutable_args() noexcept { return m_args; }

    // Keys that the call's JSON text repeated inside the object of a top-level argument
    // (argument -> keys, in text order). A parsed object keeps only the last of them, so a
    // host that parses the text itself may fill this; empty otherwise.
    using RepeatedKeys = std::map<std::string, std::vector<std::string>, std::less<>>;
    [[nodiscard]] const RepeatedKeys& repeated_keys() const noexcept { return m_repeated_keys; }
    void set_repeated_keys(RepeatedKeys keys) { m_repeated_keys = std::move(keys); }
    [[nodiscard]] const std::shared_ptr<AppHandle>& app() const noexcept { return m_app; }

    void resolve(nlohmann::ordered_json value) { respond({true, std::move(value)}); }
    void reject(nlohmann::ordered_json error) { respond({false, std::move(error)}); }

private:
    void drop() noexcept
    {
        try {
            respond(shell_rejection(ShellError("the command ended without a reply")));
        } catch (...) { // NOLINT(bugprone-empty-catch)
            // Nothing can be reported from here; the responder is gone either way.
        }
    }

    void respond(InvokeReply reply)
    {
        if (auto r = std::exchange(m_responder, nullptr))
            r(std::move(reply));
    }

    nlohmann::ordered_json m_args;
    RepeatedKeys m_repeated_keys;
    std::shared_ptr<AppHandle> m_app;
    Responder m_responder;
};

} // namespace vellum::shell
