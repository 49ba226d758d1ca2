#pragma once

#include <string>
#include <string_view>

namespace vellum::core {

// A text as a Rust-style debug literal, the form error messages quote values in: in quotation
// marks, with quotation marks, backslashes and control characters escaped; every other byte as is.
[[nodiscard]] std::string debug_quoted(std::string_view s);

} // namespace vellum::core
