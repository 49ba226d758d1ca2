#pragma once

// Distinguished names as text (RFC 4514 string form: the last RDN first), as the simulator
// writes them into contracts and reads them back to name the certificates it issues.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellum::sim {

using DnAttribute = std::pair<std::string, std::string>; // type, value

// Splits a DN text into its attributes in text order. Separators "," and ";"; values may be
// quoted or carry backslash escapes (a character or two hex digits). Multi-valued RDNs ("+")
// and hex-encoded values ("#...") are refused. Empty text or a malformed one gives nothing.
[[nodiscard]] std::optional<std::vector<DnAttribute>> parse_dn_text(std::string_view text);

// Fills {ssin}, {firstNames} and {lastName} of a DN template; values are escaped for the DN
// string form (RFC 4514, section 2.4).
[[nodiscard]] std::string fill_dn_template(std::string_view tmpl, std::string_view ssin, std::string_view first_names,
                                           std::string_view last_name);

[[nodiscard]] std::string escape_dn_value(std::string_view value);

} // namespace vellum::sim
