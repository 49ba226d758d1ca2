// Fuzzes the count of keys seen without a password, and keystore opening and inspection with a
// fixed password ("pw"). A mutation inside the authenticated safe breaks the file's MAC, which
// would stop every such input before the bag walk; so each input that decodes as PKCS#12 is
// also tried again with its MAC made anew (one iteration).
//
// The reader walks the keystore itself, once, where the library's PKCS12_parse would walk it
// again: each opening is held to that parse of the same bytes (aborting where they part), the
// same key and certificates where it opens, a refusal where it is refused.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "crypto/keystore_reader.h"

namespace {

constexpr const char* password = "pw";

std::vector<std::uint8_t> with_fresh_mac(std::span<const std::uint8_t> der)
{
    const unsigned char* p = der.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    if (!p12)
        return {};
    std::vector<std::uint8_t> out;
    if (PKCS12_set_mac(p12, password, -1, nullptr, 0, 1, EVP_sha1()) == 1) {
        const int len = i2d_PKCS12(p12, nullptr);
        if (len > 0) {
            out.resize(static_cast<std::size_t>(len));
            unsigned char* q = out.data();
            if (i2d_PKCS12(p12, &q) != len)
                out.clear();
        }
    }
    PKCS12_free(p12);
    return out;
}

std::vector<unsigned char> der_of(X509* cert)
{
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    std::vector<unsigned char> out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// Where the reader and the library part, the line that says how.
void require(bool holds, std::source_location where = std::source_location::current())
{
    if (!holds) {
        std::fprintf(stderr, "the reader and PKCS12_parse differ: %s:%u\n", where.file_name(),
                     static_cast<unsigned>(where.line()));
        std::abort();
    }
}

// The library's own parse of the bytes, as the reader would make it: a keystore without a MAC
// parsed under a MAC of the password.
void check_against_library(std::span<const std::uint8_t> der)
{
    using vellum::core::CoreErrorKind;
    auto opened = vellum::core::crypto::open_keystore(der, password);
    const std::string message = opened ? std::string() : opened.error().message();
    // Beyond the limits, the library's parse could take hours.
    if (message.find("P12 asks for") != std::string::npos || message.find("P12 holds") != std::string::npos)
        return;
    const unsigned char* p = der.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    if (!p12) {
        require(!opened && opened.error().kind() == CoreErrorKind::crypto);
        return;
    }
    if (PKCS12_mac_present(p12) != 1)
        (void)PKCS12_set_mac(p12, password, -1, nullptr, 0, 1, nullptr);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    const bool parsed = PKCS12_parse(p12, password, &key, &cert, &ca) == 1;
    if (opened) {
        require(parsed && key != nullptr && cert != nullptr);
        require(EVP_PKEY_eq(key, opened->key.get()) == 1);
        require(der_of(cert) == der_of(opened->certificate.get()));
        require(static_cast<std::size_t>(ca != nullptr ? sk_X509_num(ca) : 0) == opened->other_certificates.size());
        for (std::size_t i = 0; i < opened->other_certificates.size(); ++i)
            require(der_of(sk_X509_value(ca, static_cast<int>(i))) == der_of(opened->other_certificates[i].get()));
    } else if (opened.error().kind() == CoreErrorKind::wrong_password) {
        require(!parsed);
    } else if (message.ends_with("P12 has no main private key")) {
        require(parsed && key == nullptr);
    } else if (message.ends_with("P12 has no main certificate")) {
        require(parsed && key != nullptr && cert == nullptr);
    } else {
        require(false);
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    PKCS12_free(p12);
    ERR_clear_error();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const std::span<const std::uint8_t> input(data, size);
    (void)vellum::core::crypto::keys_in_clear(input);
    (void)vellum::core::crypto::inspect_keystore_file(input, password);
    check_against_library(input);
    const auto remade = with_fresh_mac(input);
    if (!remade.empty()) {
        (void)vellum::core::crypto::inspect_keystore_file(remade, password);
        check_against_library(remade);
    }
    return 0;
}
