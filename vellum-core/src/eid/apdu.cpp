/*
 * Turns raw card responses into status words and maps each card file kind to a fixed descriptor: a
 * three-level path, a size estimate and, for key files, a key reference. name() supplies the label
 * that text() builds on, so both switches must list the same kinds.
 */
#include "eid/apdu.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vellum::core::eid {

Result<std::uint16_t> status_word(std::span<const std::uint8_t> response)
{
    if (response.size() < 2)
        return std::unexpected(
            CoreError::card(fmt::format("card answered {} byte(s), no status word", response.size())));
    // Each byte is promoted to int before the shift, so SW1 cannot overflow. For example, a
    // response ending 0x90 0x00 gives 0x9000; any data bytes before these two are ignored.
    return static_cast<std::uint16_t>(response[response.size() - 2] << 8 | response[response.size() - 1]);
}

EidFile EidFile::of(EidFileKind kind) noexcept
{
    using K = EidFileKind;
    switch (kind) {
    case K::Identity: return {kind, {0x3F, 0x00, 0xDF, 0x01, 0x40, 0x31}, 179, std::nullopt};
    case K::IdentitySignature: return {kind, {0x3F, 0x00, 0xDF, 0x01, 0x40, 0x32}, 128, std::nullopt};
    case K::Address: return {kind, {0x3F, 0x00, 0xDF, 0x01, 0x40, 0x33}, 121, std::nullopt};
    case K::AddressSignature: return {kind, {0x3F, 0x00, 0xDF, 0x01, 0x40, 0x34}, 128, std::nullopt};
    case K::Photo: return {kind, {0x3F, 0x00, 0xDF, 0x01, 0x40, 0x35}, 3064, std::nullopt};
    // Only this entry, NonRepudiationCertificate and BasicPublic carry a key reference; every
    // other file gets nullopt.
    case K::AuthenticationCertificate: return {kind, {0x3F, 0x00, 0xDF, 0x00, 0x50, 0x38}, 1900, 0x82};
    case K::NonRepudiationCertificate: return {kind, {0x3F, 0x00, 0xDF, 0x00, 0x50, 0x39}, 1900, 0x83};
    case K::CACertificate: return {kind, {0x3F, 0x00, 0xDF, 0x00, 0x50, 0x3A}, 1556, std::nullopt};
    case K::RootCertificate: return {kind, {0x3F, 0x00, 0xDF, 0x00, 0x50, 0x3B}, 1426, std::nullopt};
    case K::RRNCertificate: return {kind, {0x3F, 0x00, 0xDF, 0x00, 0x50, 0x3C}, 1400, std::nullopt};
    case K::BasicPublic: return {kind, {0x3F, 0x00, 0xDF, 0x01, 0x40, 0x38}, 1024, 0x81};
    }
    // This is reached only for a value outside the enumerators. It falls back to Identity so that
    // the noexcept function still returns a valid descriptor rather than having no failure path.
    return {K::Identity, {0x3F, 0x00, 0xDF, 0x01, 0x40, 0x31}, 179, std::nullopt};
}

std::string_view EidFile::name() const noexcept
{
    using K = EidFileKind;
    switch (kind) {
    case K::Identity: return "Identity";
    case K::IdentitySignature: return "IdentitySignature";
    case K::Address: return "Address";
    case K::AddressSignature: return "AddressSignature";
    case K::Photo: return "Photo";
    case K::AuthenticationCertificate: return "AuthenticationCertificate";
    case K::NonRepudiationCertificate: return "NonRepudiationCertificate";
    case K::CACertificate: return "CACertificate";
    case K::RootCertificate: return "RootCertificate";
    case K::RRNCertificate: return "RRNCertificate";
    case K::BasicPublic: return "BasicPublic";
    }
    // This is the same out-of-range fallback as in of(), so name() and of() agree.
    return "Identity";
}

std::string EidFile::text() const
{
    // The doubled brace is fmt's escape for a literal '{'. fmt::join prints the path bytes in
    // decimal, separated by commas.
    std::string out = fmt::format("{} {{ file_id: [{}], estimated_max_size: {}", name(), fmt::join(file_id, ", "),
                                  estimated_max_size);
    // The key reference is added only when one is set.
    if (key_id)
        out += fmt::format(", key_id: {}", *key_id);
    out += " }";
    return out;
}

} // namespace vellum::core::eid
