#pragma once

// Reading the card's files (SELECT by path and READ BINARY, ISO 7816-4 sections 11.1.1 and
// 11.2.3) and parsing the identity file.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "eid/apdu.h"
#include "eid/card_session.h"
#include "eid/identity.h"

namespace vellum::core::eid {

// Reads a whole file in one card transaction, up to three attempts: only 0x69xx status words
// (command not allowed) start another attempt, after 40 ms and then 80 ms. A certificate file
// gives its certificate alone (`certificate_in_file`): real cards' files run on past it. A
// certificate read that ends before the length its first bytes announce (a reader that lost a
// chunk) selects the file again and reads on from where it stopped, up to three times. Fails
// with `card` (no transaction, file not found, a transmit failure, an unexpected status word,
// 0x69xx on the third attempt, or a certificate file holding no whole certificate); a partial
// file is never returned.
[[nodiscard]] Result<Bytes> read_eid_file(const CardSession& session, const EidFile& file);

// Whether the file holds a certificate: those of the two keys, the CA, the root, the RRN.
[[nodiscard]] bool is_certificate_file(EidFileKind kind) noexcept;

// The certificate at the start of a certificate file's bytes: its outer SEQUENCE (tag 0x30, a
// definite length in the fewest bytes) and nothing after it. Fails with `card` "file {} holds
// no DER certificate: {}" when the bytes start with no such SEQUENCE or end before its length.
[[nodiscard]] Result<Bytes> certificate_in_file(const EidFile& file, std::span<const std::uint8_t> data);

// The CA certificate and then the root certificate (DER, each cut from its file); the first
// error ends it.
[[nodiscard]] Result<std::pair<Bytes, Bytes>> read_ca_and_root(const CardSession& session);

// The identity file's tag-length-value records: tag 1 card number, 6 national number, 7 last
// name, 8 first names, 9 middle name. Fails with `card` when the national number, the last
// name or the first names are missing.
[[nodiscard]] Result<EidIdentity> parse_identity_file(std::span<const std::uint8_t> data);

} // namespace vellum::core::eid
