#pragma once

// The test PKI of the virtual card: a root CA, a citizen CA under it, and the card's
// authentication and non-repudiation certificates under that CA.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace vellum::tools::virtual_eid {

using Bytes = std::vector<std::uint8_t>;

enum class KeyType { rsa, ec };

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Who the card certificates name.
struct CardHolder {
    std::string ssin;
    std::string first_names;
    std::string last_name;
};

struct CardPki {
    KeyType key_type = KeyType::rsa;
    Bytes root_der;
    Bytes ca_der;
    Bytes auth_der;
    Bytes nonrep_der;
    PkeyPtr auth_key;
    PkeyPtr nonrep_key;
};

// Builds the PKI in memory (RSA 2048 or EC P-384 keys throughout).
[[nodiscard]] std::expected<CardPki, std::string> make_card_pki(KeyType type, const CardHolder& holder);

// A copy whose keys are shared with the original (reference counted): one PKI made once for
// several cards, key generation being slow.
[[nodiscard]] CardPki share_card_pki(const CardPki& pki);

// The same, kept in `dir` as PEM: root.pem, ca.pem, auth.pem, nonrep.pem and the keys
// root.key, ca.key, auth.key, nonrep.key. Files already there are reused: the root and CA
// whenever present, the card certificates when they match the key type and the holder
// (else they are made anew under the existing CA). The directory is locked while this runs.
[[nodiscard]] std::expected<CardPki, std::string> load_or_make_card_pki(const std::filesystem::path& dir, KeyType type,
                                                                        const CardHolder& holder);

} // namespace vellum::tools::virtual_eid
