#pragma once

// A JSON value read with the place in the input where each value was found, so that a reader
// of the values can say at which line and column a fault lies.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vellum::core::flow {

struct JsonMember;

struct JsonNode {
    enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    std::string text; // string value, or the raw text of a floating-point number
    std::vector<JsonNode> items;
    std::vector<JsonMember> members;
    std::size_t pos = 0;     // input read when the value (or its opening token) was seen
    std::size_t end_pos = 0; // containers: input read at the closing token
};

struct JsonMember {
    std::string key;
    std::size_t pos = 0;
    JsonNode value;
};

// The input as exactly one JSON value (whitespace around it; nesting at most 128 deep), or the
// JSON reader's description of the fault followed by its place (json_fault).
[[nodiscard]] std::expected<JsonNode, std::string> read_json_tree(std::string_view bytes);

// "{what} at line {L} column {C}" for a position of the input (lines from 1, columns from 0).
[[nodiscard]] std::string json_fault(std::string_view bytes, std::string_view what, std::size_t pos);

// How a fault names a value it did not expect: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map" (core::describe_json_value, the
// words of the page's argument faults too).
[[nodiscard]] std::string json_value_description(const JsonNode& node);

} // namespace vellum::core::flow
