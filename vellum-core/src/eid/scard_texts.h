#pragma once

#include <string_view>

#include "eid/pcsc_api.h"

namespace vellum::core::eid {

// The standard description of a PC/SC code, one English sentence without a final full stop.
// Codes outside 0x80100001..0x80100031 and 0x80100065..0x80100072 read as 0x80100014.
[[nodiscard]] std::string_view scard_error_text(ScardCode code) noexcept;

} // namespace vellum::core::eid
