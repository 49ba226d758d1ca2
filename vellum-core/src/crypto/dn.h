#pragma once

// Distinguished names as eHealth's contracts give them (RFC 4514 string form, a subset) and
// the subject of the certificate signing request derived from them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vellum::core::crypto {

struct DnAttribute {
    std::string type;
    std::string value;

    friend bool operator==(const DnAttribute&, const DnAttribute&) = default;
};

inline constexpr std::string_view platform_ou = "eHealth-platform Belgium";

// The parts of an eHealth DN that the signing request needs.
struct CsrSubject {
    std::string contract_cn; // the last CN of the DN; not used in the request
    std::string o;
    std::string c;
    std::string platform_ou;
    std::string quality_ou;
    std::string identifier_ou;
    std::optional<std::string> application_id;

    friend bool operator==(const CsrSubject&, const CsrSubject&) = default;
};

// The attributes of a DN text (UTF-8) in text order. `crypto` "invalid distinguished name
// (reason): dn" for an empty text, a missing '=', an empty type, an unterminated quote, a
// multi-valued RDN or a hex-encoded value; `crypto` "dangling backslash ..." for a final '\'.
[[nodiscard]] Result<std::vector<DnAttribute>> parse_dn(std::string_view dn);

// The escape after a backslash at `pos` of the DN's characters: the character (a hex pair
// gives the code 0-255) and the number of characters consumed (2 for a hex pair, else 1).
[[nodiscard]] Result<std::pair<char32_t, std::size_t>> parse_dn_escape(std::u32string_view chars, std::size_t pos,
                                                                       std::string_view dn);

// The signing request's subject from an eHealth DN: last CN, O and C, and of the 3 or 4 OUs
// the platform OU, the identifier OU (holding '='), an application identifier found inside
// the CN, and exactly one quality OU. `crypto` naming what is missing or unexpected.
[[nodiscard]] Result<CsrSubject> csr_subject_from_dn(std::string_view dn);

// The steps of csr_subject_from_dn on the OU values (last to first).
[[nodiscard]] std::vector<std::string> collect_ou_values(const std::vector<DnAttribute>& attributes);
[[nodiscard]] std::optional<std::string> take_platform_ou(std::vector<std::string>& ous);
[[nodiscard]] Result<std::string> require_platform_ou(std::optional<std::string> ou, std::string_view dn);
[[nodiscard]] std::optional<std::string> take_identifier_ou(std::vector<std::string>& ous);
[[nodiscard]] Result<std::string> require_identifier_ou(std::optional<std::string> ou, std::string_view dn);
[[nodiscard]] std::optional<std::string> take_ou_within(std::vector<std::string>& ous, std::string_view cn);

} // namespace vellum::core::crypto
