#pragma once

#include <nlohmann/json.hpp>

#include "common/wipe.h"

namespace vellum::shell {

// The same wipe as the core's secrets.
using common::wipe_bytes;
using common::wipe_text;

// Zeros every text and number inside the value, at any depth (no recursion: a value nested
// deeper than the thread's stack is wiped too), and leaves them empty or 0. The keys of objects
// are names, not values, and are left as they are.
void wipe_json(nlohmann::ordered_json& value) noexcept;

} // namespace vellum::shell
