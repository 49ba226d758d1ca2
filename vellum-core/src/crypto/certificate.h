#pragma once

// What the commands show of a certificate, and the placeholder certificate of a pending
// request's keystore.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "crypto/dn.h"
#include "crypto/keys.h"

namespace vellum::core::crypto {

// A self-signed stand-in for the certificate not yet issued: X.509 v3, serial 123, subject
// and issuer "CN=dummy subject", valid from now for 365 days, one critical keyUsage
// (digitalSignature), signed with the key (SHA-256). `crypto` when a library step fails.
[[nodiscard]] Result<Certificate> placeholder_certificate(const PrivateKey& key);

// The subject's attributes in the name's order: each type by its long name (the dotted form for
// an attribute without a name), each value read as UTF-8 with U+FFFD for invalid sequences.
[[nodiscard]] std::vector<DnAttribute> subject_attributes(const Certificate& certificate);

// The subject as "longName=value, ..." (subject_attributes joined).
[[nodiscard]] std::string subject_text(const Certificate& certificate);

// The validity bounds as OpenSSL prints an ASN.1 time by default, in UTC:
// "Mar  5 09:08:07 2027 GMT"; empty when the time cannot be printed.
[[nodiscard]] std::string not_before_text(const Certificate& certificate);
[[nodiscard]] std::string not_after_text(const Certificate& certificate);

// Where an instant lies against a certificate's validity period, each of its bounds widened by
// the leeway. A bound that cannot be read leaves no instant inside.
enum class Validity : std::uint8_t { valid, not_yet_valid, expired };
[[nodiscard]] Validity validity_at(const Certificate& certificate, std::chrono::system_clock::time_point now,
                                   std::chrono::seconds leeway);

// An instant as not_before_text writes a validity bound; empty when it cannot be printed.
[[nodiscard]] std::string time_text(std::chrono::system_clock::time_point instant);

// The serial number in decimal. `crypto` when it cannot be converted.
[[nodiscard]] Result<std::string> serial_decimal(const Certificate& certificate);

} // namespace vellum::core::crypto
