#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vellum::shell {

// The one error type of the shell: the text that it replies to the page, logs or prints, exactly
// as it reaches them. Holds no secret.
class ShellError {
public:
    explicit ShellError(std::string text) : m_text(std::move(text)) {}

    [[nodiscard]] const std::string& text() const& noexcept { return m_text; }
    [[nodiscard]] std::string text() && noexcept { return std::move(m_text); }

    friend bool operator==(const ShellError&, const ShellError&) = default;

private:
    std::string m_text;
};

template <class T>
using ShellResult = std::expected<T, ShellError>;

} // namespace vellum::shell
