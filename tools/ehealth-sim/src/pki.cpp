#include "pki.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "dn.h"

namespace vellum::sim {

namespace {

Expected<std::string> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("cannot read {}", path.string()));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes PATH.tmp then renames it over PATH, so an interrupted run leaves no half-written key or
// certificate under the real name.
Expected<void> write_file(const std::filesystem::path& path, std::string_view data, bool secret)
{
    const auto tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return std::unexpected(fmt::format("cannot write {}", tmp));
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out)
            return std::unexpected(fmt::format("cannot write {}", tmp));
    }
    // Permissions are narrowed on the temporary file before the rename, so the key never sits
    // under its final name with wider access.
    if (secret) {
        std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec)
        return std::unexpected(fmt::format("cannot rename {}: {}", tmp, ec.message()));
    return {};
}

std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    // Reads the memory BIO's contents without draining it; an empty BIO gives an empty string.
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Expected<EvpPkeyPtr> new_rsa_key(unsigned bits)
{
    EvpPkeyPtr key(EVP_RSA_gen(bits));
    if (!key)
        return std::unexpected(openssl_failure("RSA key generation"));
    return key;
}

Expected<void> add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    // The nodb context lets extension values such as "keyid" and "hash" be resolved without a
    // configuration database; those values read the issuer and subject set here.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
        return std::unexpected(openssl_failure(fmt::format("extension {}", value)));
    }
    return {};
}

Expected<void> set_random_serial(X509* cert)
{
    // Sixteen random bytes with the first byte forced into 0x01..0x7F. The cleared top bit keeps
    // the INTEGER positive and the set low bit keeps that byte non-zero, so the DER encoding
    // always uses all 16 bytes; a first byte of 0x80 becomes 0x01.
    Bytes serial = random_bytes(16);
    serial[0] &= 0x7f; // positive
    serial[0] |= 0x01; // no leading zero byte
    BignumPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) {
        return std::unexpected(openssl_failure("serial number"));
    }
    return {};
}

Expected<X509Ptr> build_certificate(X509* issuer_cert, EVP_PKEY* issuer_key, X509_NAME* subject, EVP_PKEY* public_key,
                                    long valid_days, long backdate,
                                    const std::vector<std::pair<int, const char*>>& extensions)
{
    X509Ptr cert(X509_new());
    // Version value 2 is X.509 v3, which the extensions below need.
    if (!cert || X509_set_version(cert.get(), 2) != 1) {
        return std::unexpected(openssl_failure("new certificate"));
    }
    if (auto r = set_random_serial(cert.get()); !r)
        return std::unexpected(r.error());
    // With no issuer certificate the result is self-signed: its own subject becomes the issuer
    // name and its own fields resolve the extensions.
    X509* issuer = issuer_cert != nullptr ? issuer_cert : cert.get();
    // notBefore moves back by backdate seconds and notAfter forward by valid_days days, both from
    // now: with 3650 and 3600 a CA is valid from an hour ago for about ten years.
    if (X509_set_subject_name(cert.get(), subject) != 1 ||
        X509_set_issuer_name(cert.get(), issuer_cert != nullptr ? X509_get_subject_name(issuer_cert) : subject) != 1 ||
        X509_set_pubkey(cert.get(), public_key) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -backdate) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(valid_days), 0, nullptr) == nullptr) {
        return std::unexpected(openssl_failure("certificate fields"));
    }
    // Added in list order. An authority key identifier of "keyid" needs the issuer's subject key
    // identifier, which new_authority puts into each CA it makes.
    for (const auto& [nid, value] : extensions) {
        if (auto r = add_extension(cert.get(), issuer, nid, value); !r) {
            return std::unexpected(r.error());
        }
    }
    // Signed last, after every field and extension is set, since any later change would void the
    // signature.
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) {
        return std::unexpected(openssl_failure("certificate signature"));
    }
    return cert;
}

// A self-signed CA of a new key.
Expected<Authority> new_authority(X509_NAME* name)
{
    auto key = new_rsa_key(2048);
    if (!key)
        return std::unexpected(key.error());
    // Self-signed: the same new key signs the certificate and is certified by it.
    auto cert = build_certificate(nullptr, key->get(), name, key->get(), 3650, 3600,
                                  {{NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"}});
    if (!cert)
        return std::unexpected(cert.error());
    return Authority{std::move(*cert), std::move(*key)};
}

} // namespace

// Drains OpenSSL's error queue into the message, oldest entry first, leaving the queue empty for
// the next operation. The result reads "CSR parse failed: error:...; error:...", or just "CSR
// parse failed" when the queue was empty.
std::string openssl_failure(std::string_view what)
{
    std::string text(what);
    text += " failed";
    bool first = true;
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> buf{};
        ERR_error_string_n(code, buf.data(), buf.size());
        text += first ? ": " : "; ";
        text += buf.data();
        first = false;
    }
    return text;
}

std::string base64_encode(const Bytes& data)
{
    if (data.empty())
        return {};
    // Four characters per started group of three bytes, so 5 bytes give 8 characters; the result
    // is cut to the count EVP_EncodeBlock reports.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text)
{
    // Surrounding whitespace is dropped, and empty or all-whitespace text decodes to no bytes;
    // whitespace inside, as in wrapped lines, is refused by the checks below.
    const auto b = text.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return Bytes{};
    const auto e = text.find_last_not_of(" \t\r\n");
    text = text.substr(b, e - b + 1);
    if (text.size() % 4 != 0)
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                           c == '/';
        // '=' is allowed only in the last two places, and in the second-to-last only if another
        // '=' follows: "TWE=" and "TQ==" pass, "TW=A" and "T=E=" fail.
        const bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!alpha && !pad)
            return std::nullopt;
    }
    Bytes out(text.size() / 4 * 3);
    // EVP_DecodeBlock yields three bytes per group, counting padding as zero bytes, so the pad
    // count is taken off afterwards: "TWE=" decodes to 3, less one, giving the 2 bytes "Ma".
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    std::size_t len = static_cast<std::size_t>(n);
    if (text.ends_with("=="))
        len -= 2;
    else if (text.ends_with("="))
        len -= 1;
    out.resize(len);
    return out;
}

Bytes random_bytes(std::size_t n)
{
    Bytes out(n);
    // A failing random source ends the process, so callers never receive unfilled bytes.
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        std::abort();
    return out;
}

Bytes sha256(const Bytes& data)
{
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

std::string hex_upper(const Bytes& data)
{
    // Two uppercase hex digits per byte, high nibble first: {0x0A, 0xFF} gives "0AFF".
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const auto b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

Expected<Bytes> certificate_der(X509* cert)
{
    // The first call measures and the second writes. i2d advances the pointer it is given, which
    // is why a copy p is passed instead of out.data().
    const int n = i2d_X509(cert, nullptr);
    if (n <= 0)
        return std::unexpected(openssl_failure("certificate encoding"));
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

Expected<X509Ptr> certificate_from_der(const Bytes& der)
{
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert)
        return std::unexpected(openssl_failure("certificate parse"));
    return cert;
}

std::string certificate_pem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return bio_text(bio.get());
}

Expected<X509Ptr> certificate_from_pem(std::string_view pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert)
        return std::unexpected(openssl_failure("PEM certificate parse"));
    return cert;
}

Expected<std::vector<X509Ptr>> certificates_from_pem_file(const std::filesystem::path& path)
{
    auto text = read_file(path);
    if (!text)
        return std::unexpected(text.error());
    BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    std::vector<X509Ptr> out;
    // Reads PEM certificates in order until the first read fails, which is the end of the text or
    // a block that does not parse.
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        out.emplace_back(c);
    ERR_clear_error(); // the end of the file reads as an error
    if (out.empty())
        return std::unexpected(fmt::format("no certificate in {}", path.string()));
    return out;
}

std::string name_text(const X509_NAME* name)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // RFC 2253 style prints the last RDN first with ',' separators, the order parse_dn_text reads;
    // dropping ESC_MSB keeps non-ASCII UTF-8 as is instead of escaping each byte.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    return bio_text(bio.get());
}

Expected<X509NamePtr> name_from_dn_text(std::string_view dn)
{
    auto attrs = parse_dn_text(dn);
    if (!attrs)
        return std::unexpected(fmt::format("malformed DN: {}", dn));
    X509NamePtr name(X509_NAME_new());
    // The text lists the last RDN first, so attributes are added in reverse to build the name in
    // its encoded order: "CN=a,O=b,C=BE" adds C, then O, then CN, each as its own RDN. An
    // attribute type OpenSSL does not know fails here.
    for (auto it = attrs->rbegin(); it != attrs->rend(); ++it) {
        if (X509_NAME_add_entry_by_txt(name.get(), it->first.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(it->second.data()),
                                       static_cast<int>(it->second.size()), -1, 0) != 1) {
            return std::unexpected(openssl_failure(fmt::format("DN attribute {}", it->first)));
        }
    }
    return name;
}

std::string subject_serial_number(X509* cert)
{
    X509_NAME* name = X509_get_subject_name(cert);
    // Only the first serialNumber entry counts; a subject without one, or whose value cannot be
    // converted to UTF-8, gives an empty string.
    const int idx = X509_NAME_get_index_by_NID(name, NID_serialNumber, -1);
    if (idx < 0)
        return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0)
        return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

Expected<std::string> public_key_identifier(EVP_PKEY* key)
{
    // The wrapper is built only to reach the raw public key bits, which are digested before it is
    // freed because bits points into it.
    X509_PUBKEY* pub = nullptr;
    if (X509_PUBKEY_set(&pub, key) != 1)
        return std::unexpected(openssl_failure("public key"));
    const unsigned char* bits = nullptr;
    int len = 0;
    X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, pub);
    // SHA-1 of the subjectPublicKey bits alone, without the algorithm identifier, as 40 uppercase
    // hex digits.
    Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(bits, static_cast<std::size_t>(len), digest.data());
    X509_PUBKEY_free(pub);
    return hex_upper(digest);
}

namespace {

// The authority kept in DIR/STEM.pem and DIR/STEM-key.pem, made under that name when absent.
Expected<Authority> load_or_create(const std::filesystem::path& dir, const std::string& stem, X509_NAME* name)
{
    const auto cert_path = dir / (stem + ".pem");
    const auto key_path = dir / (stem + "-key.pem");
    // Both files must exist to load. If either is missing, a new authority is made and both files
    // are written, replacing the one that was present.
    if (std::filesystem::exists(cert_path) && std::filesystem::exists(key_path)) {
        auto cert_text = read_file(cert_path);
        auto key_text = read_file(key_path);
        if (!cert_text)
            return std::unexpected(cert_text.error());
        if (!key_text)
            return std::unexpected(key_text.error());
        auto cert = certificate_from_pem(*cert_text);
        if (!cert)
            return std::unexpected(cert.error());
        BioPtr bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
        // Read with no passphrase callback, matching the unencrypted key written below.
        EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        if (!key)
            return std::unexpected(openssl_failure("CA key parse"));
        return Authority{std::move(*cert), std::move(key)};
    }
    auto ca = new_authority(name);
    if (!ca)
        return std::unexpected(ca.error());
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PrivateKey(bio.get(), ca->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::unexpected(openssl_failure("CA key encoding"));
    }
    std::filesystem::create_directories(dir);
    // The key is written first, with owner-only permissions, and the certificate follows; a
    // failure between them leaves only a key, which the next start replaces.
    if (auto r = write_file(key_path, bio_text(bio.get()), true); !r)
        return std::unexpected(r.error());
    if (auto r = write_file(cert_path, certificate_pem(ca->cert.get()), false); !r) {
        return std::unexpected(r.error());
    }
    return ca;
}

} // namespace

Expected<Authority> load_or_create_authority(const std::filesystem::path& dir)
{
    // A fixed subject, so a CA recreated in an empty directory has the same name but a new key.
    auto name = name_from_dn_text("CN=ehealth-sim test CA,O=Vellum tests,C=BE");
    if (!name)
        return std::unexpected(name.error());
    return load_or_create(dir, "ca", name->get());
}

Expected<Authority> load_or_create_second_authority(const std::filesystem::path& dir, const Authority& ca)
{
    // Reuses the first authority's subject name, so a newly made second CA differs from the first
    // by key and serial, not by name.
    return load_or_create(dir, "second-ca", X509_get_subject_name(ca.cert.get()));
}

Expected<ServerIdentity> make_server_identity(const Authority& ca)
{
    // A new key and certificate on each start; neither is stored in the state directory.
    auto key = new_rsa_key(2048);
    if (!key)
        return std::unexpected(key.error());
    auto name = name_from_dn_text("CN=127.0.0.1,O=Vellum tests,C=BE");
    if (!name)
        return std::unexpected(name.error());
    auto cert = build_certificate(ca.cert.get(), ca.key.get(), name->get(), key->get(), 825, 3600,
                                  {{NID_basic_constraints, "critical,CA:FALSE"},
                                   {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                   {NID_ext_key_usage, "serverAuth"},
                                   {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                   {NID_authority_key_identifier, "keyid"}});
    if (!cert)
        return std::unexpected(cert.error());
    return ServerIdentity{std::move(*cert), std::move(*key)};
}

Expected<X509ReqPtr> parse_csr(const Bytes& der)
{
    const unsigned char* p = der.data();
    X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (!req)
        return std::unexpected(openssl_failure("CSR parse"));
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    // The request must be signed by the key it carries; a request with no readable key fails the
    // same way.
    if (pub == nullptr || X509_REQ_verify(req.get(), pub) != 1) {
        return std::unexpected(openssl_failure("CSR signature check"));
    }
    return req;
}

Expected<X509Ptr> issue_certificate(const Authority& ca, EVP_PKEY* public_key, const IssueParams& params)
{
    // The subject is rebuilt from the DN text, while the issuer and validity come from ca and
    // params.
    auto name = name_from_dn_text(params.subject_dn);
    if (!name)
        return std::unexpected(name.error());
    return build_certificate(ca.cert.get(), ca.key.get(), name->get(), public_key, params.valid_days,
                             params.backdate_seconds,
                             {{NID_basic_constraints, "critical,CA:FALSE"},
                              {NID_key_usage, "critical,digitalSignature,keyEncipherment,dataEncipherment"},
                              {NID_ext_key_usage, "clientAuth"},
                              {NID_subject_key_identifier, "hash"},
                              {NID_authority_key_identifier, "keyid"}});
}

Expected<EvpPkeyPtr> public_key_from_spki(const Bytes& der)
{
    const unsigned char* p = der.data();
    EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key)
        return std::unexpected(openssl_failure("public key parse"));
    return key;
}

Expected<Bytes> spki_der(EVP_PKEY* key)
{
    const int n = i2d_PUBKEY(key, nullptr);
    if (n <= 0)
        return std::unexpected(openssl_failure("public key encoding"));
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_PUBKEY(key, &p);
    return out;
}

Expected<Bytes> rsa_encrypt(EVP_PKEY* key, const Bytes& plaintext)
{
    // Only RSA is supported; any other key type fails before OpenSSL is asked.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        return std::unexpected(std::string("the encryption key is not an RSA key"));
    }
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    std::size_t len = 0;
    // Sizes with a null output first, then encrypts into a buffer of that size under PKCS#1 v1.5
    // padding and trims it to the length actually written.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plaintext.data(), plaintext.size()) <= 0) {
        return std::unexpected(openssl_failure("RSA encryption"));
    }
    Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plaintext.data(), plaintext.size()) <= 0) {
        return std::unexpected(openssl_failure("RSA encryption"));
    }
    out.resize(len);
    return out;
}

Expected<Bytes> cms_signed_data(const Authority& ca, const Bytes& content)
{
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // Signed with the authority's certificate and key and no extra certificates. CMS_BINARY keeps
    // the content bytes unchanged instead of translating line endings, and without CMS_DETACHED
    // the content is embedded.
    CmsPtr cms(CMS_sign(ca.cert.get(), ca.key.get(), nullptr, in.get(), CMS_BINARY));
    if (!cms)
        return std::unexpected(openssl_failure("CMS signing"));
    BioPtr out(BIO_new(BIO_s_mem()));
    if (i2d_CMS_bio(out.get(), cms.get()) != 1)
        return std::unexpected(openssl_failure("CMS encoding"));
    // The DER bytes pass through a std::string only as a buffer and come out unchanged.
    const std::string der = bio_text(out.get());
    return Bytes(der.begin(), der.end());
}

std::string time_text(std::int64_t unix_seconds)
{
    using namespace std::chrono;
    // Splits the instant at the UTC day boundary; floor keeps times before 1970 on the right day.
    // 0 gives "1970-01-01T00:00:00.000Z" and 86399 gives "1970-01-01T23:59:59.000Z".
    const sys_seconds instant{seconds{unix_seconds}};
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss time{instant - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

std::string now_text()
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::string text = time_text(ms / 1000);
    const std::string frac = fmt::format("{:03}", ms % 1000);
    // Offset 20 is just after "YYYY-MM-DDTHH:MM:SS." for a four-digit year, so the milliseconds
    // replace the fixed "000": 1234 ms since the epoch yields "1970-01-01T00:00:01.234Z".
    text.replace(20, 3, frac);
    return text;
}

std::string asn1_time_text(const ASN1_TIME* t)
{
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1)
        return {};
    // timegm reads the fields as UTC; the fraction is always .000, and a time that cannot be
    // converted gives an empty string.
    return time_text(static_cast<std::int64_t>(timegm(&tm)));
}

Expected<Bytes> padded_authority_certificate(const Authority& ca, std::size_t size)
{
    // Works on a copy, leaving the authority's certificate untouched.
    X509Ptr cert(X509_dup(ca.cert.get()));
    Asn1ObjectPtr oid(OBJ_txt2obj("1.3.6.1.4.1.57264.99.1", 1));
    Asn1OctetStringPtr padding(ASN1_OCTET_STRING_new());
    // The extension value is size bytes of 'p', so the DER grows by at least size bytes while the
    // subject, key and serial stay those of the authority.
    const std::string bytes(size, 'p');
    if (!cert || !oid || !padding ||
        ASN1_OCTET_STRING_set(padding.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int>(bytes.size())) != 1)
        return std::unexpected(openssl_failure("padding"));
    X509ExtensionPtr extension(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, padding.get()));
    // Added as non-critical, then re-signed with the authority key, because the added extension
    // voids the copied signature.
    if (!extension || X509_add_ext(cert.get(), extension.get(), -1) != 1 ||
        X509_sign(cert.get(), ca.key.get(), EVP_sha256()) <= 0)
        return std::unexpected(openssl_failure("padded CA certificate"));
    return certificate_der(cert.get());
}

} // namespace vellum::sim
