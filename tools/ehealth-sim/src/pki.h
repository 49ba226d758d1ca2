#pragma once

// The simulator's own certificate authority and the cryptography of its replies: issuing
// certificates for CSRs, the TLS server certificate, public key identifiers, the ETK
// challenge and the ETK token.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handles.h"

namespace vellum::sim {

template <class T>
using Expected = std::expected<T, std::string>;

using Bytes = std::vector<std::uint8_t>;

// The OpenSSL error queue as one text (and emptied), prefixed by what failed.
[[nodiscard]] std::string openssl_failure(std::string_view what);

[[nodiscard]] std::string base64_encode(const Bytes& data);
// Standard alphabet, "=" padding required; surrounding white space is ignored.
[[nodiscard]] std::optional<Bytes> base64_decode(std::string_view text);
[[nodiscard]] Bytes random_bytes(std::size_t n);
[[nodiscard]] Bytes sha256(const Bytes& data);
[[nodiscard]] std::string hex_upper(const Bytes& data);

[[nodiscard]] Expected<Bytes> certificate_der(X509* cert);
[[nodiscard]] Expected<X509Ptr> certificate_from_der(const Bytes& der);
[[nodiscard]] std::string certificate_pem(X509* cert);
[[nodiscard]] Expected<X509Ptr> certificate_from_pem(std::string_view pem);
// Every certificate of a PEM file, in order.
[[nodiscard]] Expected<std::vector<X509Ptr>> certificates_from_pem_file(const std::filesystem::path& path);

// RFC 4514 text of a name (the last RDN first), UTF-8.
[[nodiscard]] std::string name_text(const X509_NAME* name);
// Builds a name from DN text attributes given in RFC 4514 order (the last RDN first).
[[nodiscard]] Expected<X509NamePtr> name_from_dn_text(std::string_view dn);
// The value of the subject's serialNumber attribute (the national number on an eID card).
[[nodiscard]] std::string subject_serial_number(X509* cert);

// SHA-1 of the subjectPublicKey bits (RFC 5280, section 4.2.1.2, method 1), upper-case hex:
// the identifier by which eHealth names a certificate.
[[nodiscard]] Expected<std::string> public_key_identifier(EVP_PKEY* key);

// The simulator's CA: self-signed, kept in a directory (ca.pem, ca-key.pem) so that a
// restarted simulator keeps issuing under the same root.
struct Authority {
    X509Ptr cert;
    EvpPkeyPtr key;
};
[[nodiscard]] Expected<Authority> load_or_create_authority(const std::filesystem::path& dir);
// A second CA under the CA's own name with a key of its own, kept beside it (second-ca.pem,
// second-ca-key.pem), which the services trust as well: what it issues names the CA as issuer
// and carries no signature of the CA's.
[[nodiscard]] Expected<Authority> load_or_create_second_authority(const std::filesystem::path& dir,
                                                                  const Authority& ca);

struct ServerIdentity {
    X509Ptr cert;
    EvpPkeyPtr key;
};
// A TLS server certificate for 127.0.0.1 and localhost, issued by the CA.
[[nodiscard]] Expected<ServerIdentity> make_server_identity(const Authority& ca);

// Parses and self-verifies a DER PKCS#10 request.
[[nodiscard]] Expected<X509ReqPtr> parse_csr(const Bytes& der);

struct IssueParams {
    std::string subject_dn; // RFC 4514 text
    long valid_days = 1095;
    long backdate_seconds = 60;
};
// Issues a client certificate for the request's public key under the CA.
[[nodiscard]] Expected<X509Ptr> issue_certificate(const Authority& ca, EVP_PKEY* public_key, const IssueParams& params);

// The CA's own certificate re-signed by its key with an extension of padding added, so that
// it still verifies what the CA issued: a certificate of at least `size` bytes of DER.
[[nodiscard]] Expected<Bytes> padded_authority_certificate(const Authority& ca, std::size_t size);

[[nodiscard]] Expected<EvpPkeyPtr> public_key_from_spki(const Bytes& der);
[[nodiscard]] Expected<Bytes> spki_der(EVP_PKEY* key);

// RSA PKCS#1 v1.5 encryption of the plaintext to an RSA public key.
[[nodiscard]] Expected<Bytes> rsa_encrypt(EVP_PKEY* key, const Bytes& plaintext);

// CMS SignedData (RFC 5652) of the content, signed by the CA, in DER.
[[nodiscard]] Expected<Bytes> cms_signed_data(const Authority& ca, const Bytes& content);

// "2026-01-05T09:07:03.042Z"-style UTC text of an ASN.1 time or of now.
[[nodiscard]] std::string asn1_time_text(const ASN1_TIME* t);
[[nodiscard]] std::string now_text();
[[nodiscard]] std::string time_text(std::int64_t unix_seconds);

} // namespace vellum::sim
