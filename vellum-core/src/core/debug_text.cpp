/*
 * Builds the fixed texts that error messages quote. debug_quoted escapes a text into a quoted
 * literal, and json_kind_name names a JSON kind. describe_json_value joins the two: it quotes
 * strings through debug_quoted, and names booleans and numbers by their kind followed by their own
 * text in backticks.
 */
#include "core/debug_text.h"

#include <fmt/format.h>

namespace vellum::core {

// A fixed form: the page shows what it quotes, stored logs hold it (docs/architecture.md, Fixed texts).
std::string debug_quoted(std::string_view s)
{
    std::string out = "\"";
    // Each byte is read as unsigned char, so bytes from 0x80 up pass through unchanged and UTF-8
    // sequences stay whole.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out.push_back(static_cast<char>(c));
        }
    }
    out += '"';
    return out;
}

std::string_view json_kind_name(JsonKind kind) noexcept
{
    switch (kind) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return "boolean";
    case JsonKind::integer: return "integer";
    case JsonKind::floating_point: return "floating point";
    case JsonKind::string: return "string";
    case JsonKind::sequence: return "sequence";
    case JsonKind::map: return "map";
    case JsonKind::byte_array: return "byte array";
    }
    // Reached only for a value outside the enumeration.
    return "value";
}

// Fixed forms too, the words of the decoding faults (docs/architecture.md, Fixed texts).
std::string describe_json_value(JsonKind kind, std::string_view text)
{
    switch (kind) {
    case JsonKind::boolean:
    case JsonKind::integer:
    case JsonKind::floating_point: return fmt::format("{} `{}`", json_kind_name(kind), text);
    case JsonKind::string: return fmt::format("string {}", debug_quoted(text));
    // Null, sequence, map and byte array ignore the text.
    default: return std::string(json_kind_name(kind));
    }
}

} // namespace vellum::core
