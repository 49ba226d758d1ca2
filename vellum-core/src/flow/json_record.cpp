/*
 * Implements the JSON record reader. `record` matches a node against a field schema, by key for an
 * object or by position for an array, and hands each value to its field's read callback. The
 * scalar readers check a node's kind and range. Every fault passes the borrowed input bytes, a
 * message and a position to json_fault, so each message can point into the input.
 */
#include "flow/json_record.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace vellum::core::flow {

// Every fault text here is fixed: the page shows it, stored logs hold it (docs/architecture.md, Fixed texts).
JsonRecordReader::Fault JsonRecordReader::fault(std::string_view what, std::size_t pos) const
{
    return Fault(json_fault(m_bytes, what, pos));
}

JsonRecordReader::Fault JsonRecordReader::wrong_type(const JsonNode& n, std::string_view expected) const
{
    return fault(fmt::format("invalid type: {}, expected {}", json_value_description(n), expected), n.pos);
}

JsonRecordReader::Read<void> JsonRecordReader::record(const JsonNode& n, std::string_view type,
                                                      std::span<const Field> fields) const
{
    const std::size_t count = fields.size();
    if (n.kind == JsonNode::Kind::array) {
        // The trailing optional fields set the minimum length. For example, with required,
        // required, may_be_missing and may_be_missing, needed is 2, so arrays of 2 to 4 items are
        // accepted. An optional field placed before a required one still counts as needed.
        std::size_t needed = count;
        while (needed > 0 && fields[needed - 1].presence == Presence::may_be_missing)
            --needed;
        // Items are read before the length is checked. So with 5 items for 4 fields, the first 4
        // are read and any type fault among them is reported ahead of the length fault.
        for (std::size_t i = 0; i < std::min(n.items.size(), count); ++i)
            if (auto r = fields[i].read(n.items[i]); !r)
                return r;
        if (n.items.size() < needed || n.items.size() > count)
            return fault(fmt::format("invalid length {}, expected {} with {} elements", n.items.size(), type, count),
                         n.end_pos);
        return {};
    }
    if (n.kind != JsonNode::Kind::object)
        return wrong_type(n, type);
    std::vector<bool> seen(count, false);
    for (const JsonMember& m : n.members) {
        // A key is found by linear search over the fields. A member whose key matches no field is
        // skipped, so a repeated unknown key is never refused.
        const auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == m.key; });
        if (it == fields.end())
            continue;
        const auto i = static_cast<std::size_t>(it - fields.begin());
        if (seen[i])
            return fault(fmt::format("duplicate field `{}`", m.key), m.pos);
        seen[i] = true;
        if (auto r = it->read(m.value); !r)
            return r;
    }
    // Optional fields left unseen keep whatever value their targets already held.
    for (std::size_t i = 0; i < count; ++i)
        if (!seen[i] && fields[i].presence == Presence::required)
            return fault(fmt::format("missing field `{}`", fields[i].key), n.end_pos);
    return {};
}

JsonRecordReader::Read<std::string> JsonRecordReader::text(const JsonNode& n) const
{
    if (n.kind != JsonNode::Kind::string)
        return wrong_type(n, "a string");
    return n.text;
}

JsonRecordReader::Read<std::uint32_t> JsonRecordReader::u32(const JsonNode& n) const
{
    // Both integer kinds are accepted. A negative value or one above 4294967295 is refused; for
    // example, 4294967296 gives "invalid value: integer `4294967296`, expected u32".
    if (n.kind == JsonNode::Kind::unsigned_integer) {
        if (n.unsigned_integer > std::numeric_limits<std::uint32_t>::max())
            return fault(fmt::format("invalid value: integer `{}`, expected u32", n.unsigned_integer), n.pos);
        return static_cast<std::uint32_t>(n.unsigned_integer);
    }
    if (n.kind == JsonNode::Kind::integer) {
        if (n.integer < 0 || n.integer > std::numeric_limits<std::uint32_t>::max())
            return fault(fmt::format("invalid value: integer `{}`, expected u32", n.integer), n.pos);
        return static_cast<std::uint32_t>(n.integer);
    }
    return wrong_type(n, "u32");
}

JsonRecordReader::Read<std::optional<bool>> JsonRecordReader::optional_bool(const JsonNode& n) const
{
    if (n.kind == JsonNode::Kind::null)
        return std::nullopt;
    if (n.kind != JsonNode::Kind::boolean)
        return wrong_type(n, "a boolean");
    return n.boolean;
}

JsonRecordReader::Read<std::optional<std::string>> JsonRecordReader::optional_text(const JsonNode& n) const
{
    // null is handled first, so it reads as absent rather than as a wrong type from `text`.
    if (n.kind == JsonNode::Kind::null)
        return std::nullopt;
    return text(n);
}

} // namespace vellum::core::flow
