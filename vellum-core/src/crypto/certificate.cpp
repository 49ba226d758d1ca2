/*
 * Builds a self-signed certificate for a key, and reads certificates for display and checks: the
 * subject's attributes and their joined text, the validity bounds as text, where an instant lies
 * against those bounds, and the serial number in decimal. Every time shown as text goes through
 * asn1_time_text, so the bounds and any other instant print in the same OpenSSL form. OpenSSL
 * objects sit in owning pointer types, so each early return frees what was made so far.
 */
#include "crypto/certificate.h"

#include <algorithm>

#include "core/text.h"
#include "crypto/openssl_ptr.h"

namespace vellum::core::crypto {

namespace {

// Prints into a memory BIO and copies the bytes out while the BIO still owns them. A failed BIO or
// print clears the OpenSSL error queue and gives an empty string, which callers pass on as "cannot
// be printed".
std::string asn1_time_text(const ASN1_TIME* time)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), time) <= 0) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

Result<Certificate> placeholder_certificate(const PrivateKey& key)
{
    X509Ptr x(X509_new());
    X509NamePtr name(X509_NAME_new());
    // Version value 2 is X.509 v3, as the field counts from 0. notBefore is set to now and
    // notAfter to 365 days of 86400 seconds later. The subject and issuer are one name, so the
    // certificate is self-signed.
    if (!x || !name || X509_set_version(x.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 123) != 1 ||
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("dummy subject"), -1, -1, 0) != 1 ||
        X509_set_subject_name(x.get(), name.get()) != 1 || X509_set_issuer_name(x.get(), name.get()) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 86400L) || X509_set_pubkey(x.get(), key.get()) != 1)
        return std::unexpected(crypto_error_from_openssl());
    // The extension goes in before X509_sign because the signature covers the whole to-be-signed
    // part; any change made after signing would no longer match it.
    X509ExtensionPtr usage(X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature"));
    if (!usage || X509_add_ext(x.get(), usage.get(), -1) != 1 || X509_sign(x.get(), key.get(), EVP_sha256()) <= 0)
        return std::unexpected(crypto_error_from_openssl());
    // release gives up the X509Ptr's hold, so the object handed to Certificate::adopt is not freed
    // here.
    return Certificate::adopt(x.release());
}

std::vector<DnAttribute> subject_attributes(const Certificate& certificate)
{
    const X509_NAME* name = X509_get_subject_name(certificate.get());
    std::vector<DnAttribute> attributes;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        const int nid = OBJ_obj2nid(object);
        std::string type;
        if (nid != NID_undef && OBJ_nid2ln(nid)) {
            type = OBJ_nid2ln(nid);
        } else {
            char buffer[128];
            // With no_name 1, OBJ_obj2txt writes the dotted form and returns the full text's
            // length, which can exceed the buffer. A returned 140 keeps the 127 characters
            // written; a failure (n <= 0) leaves the type empty.
            const int n = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
            type.assign(buffer, n > 0 ? static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)) : 0);
        }
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        const std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                     static_cast<std::size_t>(ASN1_STRING_length(value)));
        attributes.push_back({std::move(type), text::utf8_lossy(bytes)});
    }
    return attributes;
}

std::string subject_text(const Certificate& certificate)
{
    std::string out;
    for (const auto& attribute : subject_attributes(certificate)) {
        if (!out.empty())
            out += ", ";
        out += attribute.type;
        out += '=';
        out += attribute.value;
    }
    return out;
}

std::string not_before_text(const Certificate& certificate)
{
    return asn1_time_text(X509_get0_notBefore(certificate.get()));
}

std::string not_after_text(const Certificate& certificate)
{
    return asn1_time_text(X509_get0_notAfter(certificate.get()));
}

Validity validity_at(const Certificate& certificate, std::chrono::system_clock::time_point now,
                     std::chrono::seconds leeway)
{
    // Shifts now by a signed number of seconds and truncates the result to a whole-second time_t.
    const auto at = [&](std::chrono::seconds shift) {
        return std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now + shift));
    };
    OpensslErrorGuard guard;
    // -1, 0 and 1 order the bound against the instant; -2 is a bound that does not parse.
    const int from = ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate.get()), at(leeway));
    // notBefore is compared with now plus the leeway. With a 60 s leeway, a notBefore 30 s after
    // now compares as -1 and passes. The -2 of an unreadable bound fails here.
    if (from != -1 && from != 0)
        return Validity::not_yet_valid;
    const int until = ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate.get()), at(-leeway));
    // notAfter is compared with now minus the leeway, so it may lie up to the leeway in the past.
    if (until != 0 && until != 1)
        return Validity::expired;
    return Validity::valid;
}

std::string time_text(std::chrono::system_clock::time_point instant)
{
    OpensslErrorGuard guard;
    // Floored to whole seconds and set into a newly allocated ASN1_TIME, so it prints like a
    // validity bound.
    const Asn1TimePtr time(ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(
                                                      std::chrono::floor<std::chrono::seconds>(instant))));
    return time ? asn1_time_text(time.get()) : std::string();
}

Result<std::string> serial_decimal(const Certificate& certificate)
{
    BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr));
    if (!bn)
        return std::unexpected(crypto_error_from_openssl());
    OpensslBuffer<char> text(BN_bn2dec(bn.get()));
    if (!text)
        return std::unexpected(crypto_error_from_openssl());
    return std::string(text.get());
}

} // namespace vellum::core::crypto
