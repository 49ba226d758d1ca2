/*
 * Turns a CsrSubject into a PKCS#10 request and returns its DER bytes. add_entry picks each
 * value's ASN.1 string type with is_printable_string. build_csr calls it in the order the RDNs
 * must appear, because each entry is appended at the end of the name.
 */
#include "crypto/csr.h"

#include <climits>

#include "core/text.h"
#include "crypto/openssl_ptr.h"

namespace vellum::core::crypto {

namespace {

// A value of only white space counts as empty, so such an application id is left out of both the
// OU and the CN.
bool trimmed_empty(std::string_view value)
{
    return text::trim_space(value).empty();
}

bool add_entry(X509_NAME* name, int nid, std::string_view value)
{
    // The OpenSSL call takes the length as an int, so longer values are refused before the cast.
    if (value.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    // A plain string type (not an MBSTRING_* one) stores the bytes as given, whatever the
    // attribute's usual type table says.
    const int type = is_printable_string(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    // Location -1 appends the entry at the end, and set 0 makes it a new RDN of its own.
    return X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

} // namespace

bool is_printable_string(std::string_view value) noexcept
{
    for (char c : value) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '\'' || c == '(' || c == ')' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' ||
                        c == ':' || c == '=' || c == '?';
        if (!ok)
            return false;
    }
    // An empty value passes and is stored as an empty PrintableString.
    return true;
}

Result<Bytes> build_csr(const CsrSubject& subject, const PrivateKey& key)
{
    const bool with_application = subject.application_id && !trimmed_empty(*subject.application_id);
    // For example, identifier "ID=1" and application "app" give the CN "ID=1, app".
    const std::string cn = with_application ? subject.identifier_ou + ", " + *subject.application_id
                                            : subject.identifier_ou;

    X509NamePtr name(X509_NAME_new());
    if (!name)
        return std::unexpected(crypto_error_from_openssl());
    // Each && stops at the first failed entry and leaves ok false.
    bool ok = add_entry(name.get(), NID_countryName, subject.c) &&
              add_entry(name.get(), NID_organizationName, subject.o);
    if (ok && with_application)
        ok = add_entry(name.get(), NID_organizationalUnitName, *subject.application_id);
    ok = ok && add_entry(name.get(), NID_organizationalUnitName, subject.identifier_ou) &&
         add_entry(name.get(), NID_organizationalUnitName, subject.quality_ou) &&
         add_entry(name.get(), NID_organizationalUnitName, subject.platform_ou) &&
         add_entry(name.get(), NID_commonName, cn);
    if (!ok)
        return std::unexpected(crypto_error_from_openssl());

    X509ReqPtr req(X509_REQ_new());
    if (!req || X509_REQ_set_subject_name(req.get(), name.get()) != 1 ||
        X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
        return std::unexpected(crypto_error_from_openssl());

    // i2d runs twice. The first call, with a null output, gives the length; the second writes into
    // a buffer of that size. The second call moves p past what it wrote, so a copy of the data
    // pointer is passed.
    const int len = i2d_X509_REQ(req.get(), nullptr);
    if (len <= 0)
        return std::unexpected(crypto_error_from_openssl());
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    if (i2d_X509_REQ(req.get(), &p) != len)
        return std::unexpected(crypto_error_from_openssl());
    return out;
}

} // namespace vellum::core::crypto
