#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellum::core {

// The kinds of CoreError, in the order of the error codes the page receives.
enum class CoreErrorKind : std::uint8_t {
    card,
    no_reader,
    no_card,
    several_cards,
    pin_incorrect,
    pin_blocked,
    pin_cancelled,
    pin,
    transport,
    protocol,
    status,
    no_health_care_quality,
    not_yet_delivered,
    update_required,
    version_unreachable,
    not_yet_renewable,
    no_longer_renewable,
    crypto,
    wrong_password,
    keystore_completed,
    io,
};

inline constexpr std::size_t core_error_kind_count = 21;

// The code of a kind as the page receives it ("card", "no_reader", ...).
[[nodiscard]] std::string_view core_error_code(CoreErrorKind kind) noexcept;

// The one error type of the certificate core. It owns its payload and holds no secret.
class CoreError {
public:
    [[nodiscard]] static CoreError card(std::string text);
    [[nodiscard]] static CoreError no_reader();
    [[nodiscard]] static CoreError no_card();
    [[nodiscard]] static CoreError several_cards();
    [[nodiscard]] static CoreError pin_incorrect(std::uint8_t tries_left);
    [[nodiscard]] static CoreError pin_blocked();
    [[nodiscard]] static CoreError pin_cancelled();
    [[nodiscard]] static CoreError pin(std::string text);
    [[nodiscard]] static CoreError transport(std::string text);
    [[nodiscard]] static CoreError protocol(std::string text);
    [[nodiscard]] static CoreError status(std::string status_code, std::vector<std::string> detail_codes,
                                          std::string message);
    [[nodiscard]] static CoreError no_health_care_quality();
    [[nodiscard]] static CoreError not_yet_delivered();
    [[nodiscard]] static CoreError update_required(std::string server_version);
    [[nodiscard]] static CoreError version_unreachable(std::string text);
    [[nodiscard]] static CoreError not_yet_renewable(std::string date);
    [[nodiscard]] static CoreError no_longer_renewable();
    [[nodiscard]] static CoreError crypto(std::string text);
    [[nodiscard]] static CoreError wrong_password(std::string text);
    [[nodiscard]] static CoreError keystore_completed();
    [[nodiscard]] static CoreError io(std::string text);

    [[nodiscard]] CoreErrorKind kind() const noexcept { return m_kind; }
    [[nodiscard]] std::string_view code() const noexcept { return core_error_code(m_kind); }

    // The message text of the kind with its placeholders filled ("card error: ...").
    [[nodiscard]] std::string message() const;

    // The text payload: the text of the text kinds, the status code of `status`, the server
    // version of `update_required`, the date of `not_yet_renewable`; empty for the others.
    [[nodiscard]] const std::string& text() const noexcept { return m_text; }
    // `pin_incorrect` only.
    [[nodiscard]] std::uint8_t tries_left() const noexcept { return m_tries_left; }
    // `status` only: the detail codes in the service's order, and the message.
    [[nodiscard]] const std::vector<std::string>& detail_codes() const noexcept { return m_detail_codes; }
    [[nodiscard]] const std::string& status_message() const noexcept { return m_status_message; }

    friend bool operator==(const CoreError&, const CoreError&) = default;

private:
    explicit CoreError(CoreErrorKind kind, std::string text = {}) : m_kind(kind), m_text(std::move(text)) {}

    CoreErrorKind m_kind;
    std::string m_text;
    std::uint8_t m_tries_left = 0;
    std::vector<std::string> m_detail_codes;
    std::string m_status_message;
};

template <class T>
using Result = std::expected<T, CoreError>;

} // namespace vellum::core

// Propagates the error of an expression yielding std::expected, else gives its value
// (a GNU statement expression; g++ and clang both have it).
#define VELLUM_TRY(expr)                                                                                               \
    __extension__({                                                                                                    \
        auto&& vellum_try_result_ = (expr);                                                                            \
        if (!vellum_try_result_) [[unlikely]]                                                                          \
            return std::unexpected(std::move(vellum_try_result_).error());                                             \
        std::move(vellum_try_result_).value();                                                                         \
    })
