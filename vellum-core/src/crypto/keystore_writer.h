#pragma once

// The PKCS#12 keystores (RFC 7292) the system writes: two safes, the certificates under
// pbeWithSHA1And40BitRC2-CBC and the keys as pkcs8ShroudedKeyBags under
// pbeWithSHA1And3-KeyTripleDES-CBC, 2048 iterations each, and an HMAC-SHA-256 MAC.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.h"

namespace vellum::core::crypto {

struct KeystoreEntry {
    std::string alias; // the friendlyName of the entry's certificate bag and key bag
    std::vector<Certificate> chain;
    PrivateKey key;
    Certificate certificate;
};

// The DER bytes of a new PFX holding the entries (one or more), protected by the password
// (any text without NUL; empty allowed). The certificate safe holds each entry's certificate
// with friendlyName and localKeyID (SHA-1 of its DER), then its chain without attributes; the
// key safe one key bag per entry with the same two attributes. Attributes the certificate
// objects carry from an earlier reading are not copied. Salts are random: every call gives
// other bytes. `crypto` with the failing step's text.
[[nodiscard]] Result<Bytes> encode_keystore(std::string_view password, std::span<const KeystoreEntry> entries);

} // namespace vellum::core::crypto
