#pragma once

// A minimal DER walker (ITU-T X.690, section 8.1): tags and definite lengths only. Values are
// not interpreted; callers check what they need.

#include <cstdint>
#include <optional>
#include <span>

namespace vellum::core::crypto {

// The first element of a range: its content and the bytes after it.
struct DerHeader {
    std::span<const std::uint8_t> content;
    std::span<const std::uint8_t> rest;
};

// An element taken from a cursor: its content and the whole element (tag, length, content).
struct DerElement {
    std::span<const std::uint8_t> content;
    std::span<const std::uint8_t> whole;
};

// The first element of the range, or nothing when the range holds fewer than 2 bytes, the
// tag or the length runs past the end, the length uses the indefinite form or more than
// 4 length bytes, or the content does not fit.
[[nodiscard]] std::optional<DerHeader> der_header(std::span<const std::uint8_t> range) noexcept;

// The next element of the cursor, which then moves past it; on nothing the cursor stays.
[[nodiscard]] std::optional<DerElement> der_next(std::span<const std::uint8_t>& cursor) noexcept;

} // namespace vellum::core::crypto
