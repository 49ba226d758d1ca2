#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vellum::core::eid {

// Which of the card's two keys: authentication (key reference 0x82) or non-repudiation (0x83).
enum class EidKey : std::uint8_t { authentication = 0, non_repudiation = 1 };

// The holder's identity from the card's identity file; every text trimmed at both ends.
struct EidIdentity {
    std::string ssin;
    std::string last_name;
    std::string first_names;
    std::optional<std::string> middle_name;
    std::optional<std::string> card_number;

    friend bool operator==(const EidIdentity&, const EidIdentity&) = default;
};

} // namespace vellum::core::eid
