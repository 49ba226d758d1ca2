#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellum::core {

// A text as a Rust-style debug literal, the form error messages quote values in: in quotation
// marks, with quotation marks, backslashes and control characters escaped; every other byte as is.
[[nodiscard]] std::string debug_quoted(std::string_view s);

// The kinds of JSON value, as the decoding faults of the page's arguments and of the pending
// records name them.
enum class JsonKind : std::uint8_t { null, boolean, integer, floating_point, string, sequence, map, byte_array };

// "null", "boolean", "integer", "floating point", "string", "sequence", "map", "byte array".
[[nodiscard]] std::string_view json_kind_name(JsonKind kind) noexcept;

// How a decoding fault names a value it did not expect: "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"" from the value's own text (`true`, the digits, the
// string's bytes); a null, a sequence, a map and a byte array by their kind alone.
[[nodiscard]] std::string describe_json_value(JsonKind kind, std::string_view text = {});

} // namespace vellum::core
