#pragma once

// Records read out of a JSON tree by a schema of named fields, in the manner of the sidecar
// format: a record is an object (by key) or an array (values in field order). Every fault
// names the place in the input where it was found.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flow/json_tree.h"

namespace vellum::core::flow {

class JsonRecordReader {
public:
    using Fault = std::unexpected<std::string>;
    template <class T>
    using Read = std::expected<T, std::string>;

    enum class Presence : std::uint8_t { required, may_be_missing };

    struct Field {
        std::string_view key;
        Presence presence = Presence::required;
        // Reads the value into its place in the record.
        std::function<Read<void>(const JsonNode&)> read;
    };

    // The bytes the tree was read from; borrowed for the reader's life.
    explicit JsonRecordReader(std::string_view bytes) : m_bytes(bytes) {}

    // Reads the fields from an object (unknown keys skipped, a key given twice refused, a
    // required key missing refused) or an array (the values in field order; the fields after
    // the last required one may be left out). Each value is read as it comes. `type` names
    // the record in faults ("struct SidecarFile").
    [[nodiscard]] Read<void> record(const JsonNode& node, std::string_view type, std::span<const Field> fields) const;

    [[nodiscard]] Read<std::string> text(const JsonNode& node) const;
    [[nodiscard]] Read<std::uint32_t> u32(const JsonNode& node) const;
    // null reads as absent.
    [[nodiscard]] Read<std::optional<bool>> optional_bool(const JsonNode& node) const;
    [[nodiscard]] Read<std::optional<std::string>> optional_text(const JsonNode& node) const;

    // An array whose items are read by `item`.
    template <class T>
    [[nodiscard]] Read<std::vector<T>> sequence(const JsonNode& node,
                                                const std::function<Read<T>(const JsonNode&)>& item) const
    {
        if (node.kind != JsonNode::Kind::array)
            return wrong_type(node, "a sequence");
        std::vector<T> out;
        for (const JsonNode& n : node.items) {
            auto value = item(n);
            if (!value)
                return Fault(std::move(value).error());
            out.push_back(std::move(*value));
        }
        return out;
    }

    // A field reader that stores what `convert` (one of the readers above) gives into `target`.
    template <class T, class Convert>
    [[nodiscard]] std::function<Read<void>(const JsonNode&)> into(T& target, Convert convert) const
    {
        return [this, &target, convert](const JsonNode& n) -> Read<void> {
            auto value = std::invoke(convert, this, n);
            if (!value)
                return Fault(std::move(value).error());
            target = std::move(*value);
            return {};
        };
    }

    [[nodiscard]] Fault fault(std::string_view what, std::size_t pos) const;
    [[nodiscard]] Fault wrong_type(const JsonNode& node, std::string_view expected) const;

private:
    std::string_view m_bytes;
};

} // namespace vellum::core::flow
