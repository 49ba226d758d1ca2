#pragma once

#include <cstddef>
#include <string>

namespace vellum::common {

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe_bytes(void* data, std::size_t size) noexcept;

// Zeros the whole buffer of the text (its capacity: a shorter later value leaves an earlier
// one's bytes past its size) and leaves it empty.
void wipe_text(std::string& text) noexcept;

} // namespace vellum::common
