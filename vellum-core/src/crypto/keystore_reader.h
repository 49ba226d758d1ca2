#pragma once

// Reading PKCS#12 keystores (RFC 7292) back: the main key and certificate, and what kind of
// eHealth keystore a file is.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/keys.h"

namespace vellum::core::crypto {

struct OpenedKeystore {
    PrivateKey key;                              // the file's first key bag
    Certificate certificate;                     // the first certificate of that key
    std::vector<Certificate> other_certificates; // the rest, in the library's order
};

// A request keystore whose certificate is still the self-signed placeholder.
struct PendingContents {
    std::string public_key_identifier; // 40 upper-case hex digits
    PrivateKey key;
};

// A keystore holding an issued certificate with its key and issuers.
struct IssuedContents {
    std::vector<Certificate> chain; // the direct issuer first, at most 8
    std::string public_key_identifier;
    PrivateKey key;
    Certificate certificate;
    bool has_etk = false; // two or more keys with their certificates
};

using KeystoreContents = std::variant<PendingContents, IssuedContents>;

inline constexpr std::size_t max_chain_length = 8;

// The key derivation work a keystore may ask for, in iterations summed over its MAC, its
// encrypted safes and its shrouded keys (about a second here). Real keystores ask for a few
// thousand to some hundred thousand per derivation: 2048 (OpenSSL), 10000 (Java).
inline constexpr std::uint64_t max_key_derivation_iterations = 5'000'000;

// The keys and certificates a keystore may hold. Pairing them costs signature checks for each
// key and certificate; an eHealth keystore holds 2 keys and under 10 certificates.
inline constexpr std::size_t max_keystore_keys = 16;
inline constexpr std::size_t max_keystore_certificates = 64;

// Opens the keystore with the password, in one walk that takes what the library's PKCS12_parse
// takes: the MAC checked once, each encrypted safe and the main key decrypted once. `crypto`
// when the bytes are no PKCS#12, the password holds a NUL ("invalid password: ..."), the file
// asks for more key derivation work than max_key_derivation_iterations ("P12 asks for {} key
// derivation iterations, ...") or holds more keys or certificates than the limits above ("P12
// holds {} keys and {} certificates, ..."), or there is no key or no certificate of it;
// `wrong_password` "P12 cannot be opened: ..." when the library cannot open it, in the words of
// its own parse. A keystore without a MAC opens with the password its keys and safes are
// encrypted with (a wrong one is `wrong_password`); one in which nothing is encrypted either
// opens whatever the password.
[[nodiscard]] Result<OpenedKeystore> open_keystore(ByteView bytes, std::string_view password);

// The keys a keystore shows without its password: its key bags outside encrypted safes, where
// the keystores of this system keep theirs (a pending keystore one, a final one with its ETK
// two). `crypto` when the bytes are no PKCS#12.
[[nodiscard]] Result<std::size_t> keys_in_clear(ByteView bytes);

// Tells a pending keystore from an issued one, from its keys and certificates alone (aliases
// play no part). It reads the keystore once, as open_keystore does, and also takes the other
// keys of its safes in the clear. open_keystore's errors first, then `crypto` for a keystore
// without usable key, without a key matching a certificate, or of neither kind.
[[nodiscard]] Result<KeystoreContents> inspect_keystore_file(ByteView bytes, std::string_view password);

// Whether inspect_keystore_file would read a final keystore of this key with its certificate
// and the certificates that follow it as issued, with that certificate: the reader's own
// pairing, asked before such a keystore is made, so that none is written that it refuses.
[[nodiscard]] bool reads_as_issued(const PrivateKey& key, const Certificate& certificate,
                                   std::span<const Certificate> chain);

} // namespace vellum::core::crypto
