#pragma once

// Key services on OpenSSL: provider loading, key generation, certificate helpers and the
// public key identifier by which eHealth names a certificate.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/c_handle.h"
#include "core/error.h"

// OpenSSL's key and certificate, named without its headers: outside this area they are held
// only through PrivateKey and Certificate.
struct evp_pkey_st;
struct x509_st;

namespace vellum::core::crypto {

using core::Bytes; // also spelt crypto::Bytes by its callers
using ByteView = std::span<const std::uint8_t>;

namespace detail {
void key_up_ref(evp_pkey_st* key) noexcept;
void key_free(evp_pkey_st* key) noexcept;
void certificate_up_ref(x509_st* certificate) noexcept;
void certificate_free(x509_st* certificate) noexcept;
} // namespace detail

// A private key or a certificate held by reference: copies share the object.
using PrivateKey = SharedRef<evp_pkey_st, detail::key_up_ref, detail::key_free>;
using Certificate = SharedRef<x509_st, detail::certificate_up_ref, detail::certificate_free>;

// 20 bytes: SHA-1 of the subjectPublicKey bits (RFC 5280, section 4.2.1.2, method 1).
using PublicKeyIdentifier = std::array<std::uint8_t, 20>;

// Loads OpenSSL's "default" then "legacy" provider into the default library context, once
// per process. A failed load is neither reported nor retried; concurrent first callers wait
// for the one that loads.
void ensure_providers();

// A new RSA key of 2048 bits, public exponent 65537. Fails with `crypto` when OpenSSL cannot
// make one (no random source, no RSA in the loaded providers).
[[nodiscard]] Result<PrivateKey> generate_rsa_2048();

// A new EC key on the named curve P-384 (secp384r1). Fails with `crypto` when OpenSSL cannot
// make one (no random source, no EC in the loaded providers).
[[nodiscard]] Result<PrivateKey> generate_ec_p384();

// Whether the certificate's public key is an EC key. `crypto` when the DER is no
// certificate or its key cannot be read.
[[nodiscard]] Result<bool> certificate_is_ec(ByteView certificate_der);

// The certificate's public key identifier. `crypto` when its key cannot be encoded or its
// SubjectPublicKeyInfo does not parse.
[[nodiscard]] Result<PublicKeyIdentifier> compute_public_key_identifier(const Certificate& certificate);

// The identifier of the key's public half: what eHealth names a request for that key by.
// `crypto` when the key cannot be encoded.
[[nodiscard]] Result<PublicKeyIdentifier> compute_public_key_identifier(const PrivateKey& key);

// Whether the certificate's public key is the key's own.
[[nodiscard]] bool certifies_key(const Certificate& certificate, const PrivateKey& key);

// Upper-case hexadecimal, two digits per byte, no separator.
[[nodiscard]] std::string hex_upper(ByteView bytes);

// A certificate from its DER encoding (bytes after it are ignored). `crypto`.
[[nodiscard]] Result<Certificate> certificate_from_der(ByteView der);

// The DER encoding of a certificate. `crypto`.
[[nodiscard]] Result<Bytes> certificate_der(const Certificate& certificate);

// The DER SubjectPublicKeyInfo of a key. `crypto`.
[[nodiscard]] Result<Bytes> public_key_der(const PrivateKey& key);

} // namespace vellum::core::crypto
