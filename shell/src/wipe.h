#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace vellum::shell {

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe_bytes(void* data, std::size_t size) noexcept;

// Zeros the whole buffer of the text (its capacity) and leaves it empty.
void wipe_text(std::string& text) noexcept;

// Zeros every text and number inside the value, at any depth (no recursion: a value nested
// deeper than the thread's stack is wiped too), and leaves them empty or 0. The keys of objects
// are names, not values, and are left as they are.
void wipe_json(nlohmann::ordered_json& value) noexcept;

} // namespace vellum::shell
