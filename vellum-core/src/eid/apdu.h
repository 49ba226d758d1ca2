#pragma once

// Card file descriptors and the status-word rule shared by every card exchange
// (ISO 7816-4 section 5: a response is the data followed by SW1 SW2).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vellum::core::eid {

// The receive buffer every card command uses.
inline constexpr std::size_t receive_capacity = 264;

// SW1·256 + SW2 from the last two bytes; fewer than two bytes give `card` "card answered {}
// byte(s), no status word".
[[nodiscard]] Result<std::uint16_t> status_word(std::span<const std::uint8_t> response);

enum class EidFileKind : std::uint8_t {
    Identity,
    IdentitySignature,
    Address,
    AddressSignature,
    Photo,
    AuthenticationCertificate,
    NonRepudiationCertificate,
    CACertificate,
    RootCertificate,
    RRNCertificate,
    BasicPublic,
};

// A file of the card: its path from the master file (three 2-byte file identifiers), its
// expected size (shown in messages only; files are read to their end) and, for key files,
// the card's key reference.
struct EidFile {
    EidFileKind kind;
    std::array<std::uint8_t, 6> file_id;
    std::uint16_t estimated_max_size;
    std::optional<std::uint8_t> key_id;

    [[nodiscard]] static EidFile of(EidFileKind kind) noexcept;
    [[nodiscard]] std::string_view name() const noexcept;
    // "Identity { file_id: [63, 0, 223, 1, 64, 49], estimated_max_size: 179 }".
    [[nodiscard]] std::string text() const;

    friend bool operator==(const EidFile&, const EidFile&) = default;
};

} // namespace vellum::core::eid
