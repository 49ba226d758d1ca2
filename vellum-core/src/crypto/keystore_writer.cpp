/*
 * Builds a PFX in two passes over the entries. The first pass puts each entry's certificate,
 * tagged with its alias and localKeyID, and then its chain into one bag stack, which becomes a
 * password-encrypted safe. The second pass puts one shrouded key per entry, with the same alias
 * and localKeyID, into an unencrypted safe. The key and its certificate are paired only by the
 * equal localKeyID. The two safes are wrapped into one PFX, which is then given a MAC under a
 * random salt and DER-encoded. The error guard empties the library's queue, so failures report
 * only their fixed texts.
 */
#include "crypto/keystore_writer.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/secret.h"
#include "crypto/openssl_ptr.h"

namespace vellum::core::crypto {

namespace {

// One count is used for the certificate safe's encryption, for each shrouded key and for the MAC.
constexpr int iterations = 2048;
constexpr int mac_salt_length = 16;

CoreError fail(std::string text)
{
    return CoreError::crypto(std::move(text));
}

std::string nul_position_text(std::size_t position)
{
    return fmt::format("nul byte found in provided data at position: {}", position);
}

// A certificate read from a keystore keeps its bag's friendlyName and localKeyID, and
// PKCS12_add_cert would copy them onto the new bag; a DER copy has none.
Result<Certificate> without_bag_attributes(const Certificate& cert)
{
    // A certificate that carries neither attribute is returned as it is; otherwise, re-parsing its
    // DER gives an object without the attributes.
    if (X509_alias_get0(cert.get(), nullptr) == nullptr && X509_keyid_get0(cert.get(), nullptr) == nullptr)
        return cert;
    const Bytes der = VELLUM_TRY(certificate_der(cert));
    return certificate_from_der(der);
}

Result<Bytes> local_key_id(const X509* cert)
{
    // The buffer is sized for the largest digest and then cut to the 20 bytes SHA-1 writes.
    Bytes id(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha1(), id.data(), &len) != 1)
        return std::unexpected(crypto_error_from_openssl());
    id.resize(len);
    return id;
}

// Adds a bag to a stack that the owner holds; the library creates the stack on first use.
template <class Add>
PKCS12_SAFEBAG* add_bag(Pkcs12BagStackPtr& stack, Add&& add)
{
    // The library takes a pointer to the stack pointer and may allocate a new stack. Ownership is
    // released for the call and taken back afterwards, even when the add fails, so the stack is
    // neither leaked nor freed twice.
    STACK_OF(PKCS12_SAFEBAG)* raw = stack.release();
    PKCS12_SAFEBAG* bag = add(&raw);
    stack.reset(raw);
    return bag;
}

bool add_safe(Pkcs7StackPtr& safes, STACK_OF(PKCS12_SAFEBAG) * bags, int nid, const char* pass)
{
    STACK_OF(PKCS7)* raw = safes.release();
    // A nid of -1 makes the library write the safe unencrypted; no iterations or password apply
    // then.
    const int ok = PKCS12_add_safe(&raw, bags, nid, nid == -1 ? 0 : iterations, pass);
    safes.reset(raw);
    return ok == 1;
}

} // namespace

Result<Bytes> encode_keystore(std::string_view password, std::span<const KeystoreEntry> entries)
{
    ensure_providers();
    // Failures below carry fixed texts; drop what the library queued meanwhile.
    OpensslErrorGuard guard;

    // The library takes the password as a C string, and a NUL would cut it short, so it is refused
    // with its position: "ab\0c" reports position 2.
    if (const auto nul = password.find('\0'); nul != std::string_view::npos)
        return std::unexpected(fail(fmt::format("invalid P12 password: {}", nul_position_text(nul))));
    const SecretString pass(password);
    if (entries.empty())
        return std::unexpected(fail("a keystore needs at least one entry"));

    Pkcs12BagStackPtr cert_bags;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const KeystoreEntry& entry = entries[i];
        const Certificate cert = VELLUM_TRY(without_bag_attributes(entry.certificate));
        PKCS12_SAFEBAG* bag = add_bag(cert_bags, [&](auto** s) { return PKCS12_add_cert(s, cert.get()); });
        if (bag == nullptr)
            return std::unexpected(fail(fmt::format("PKCS12_add_cert failed for entry {}", i)));
        // The id is the SHA-1 of the certificate's DER. Removing the bag attributes leaves the DER
        // unchanged, so this id equals the one the key pass computes from the original
        // certificate.
        const Bytes id = VELLUM_TRY(local_key_id(cert.get()));
        // The alias is passed with length -1 and read up to its first NUL, so an embedded NUL is
        // refused here. The key pass relies on this check and does not repeat it.
        if (const auto nul = entry.alias.find('\0'); nul != std::string::npos)
            return std::unexpected(fail(nul_position_text(nul)));
        if (PKCS12_add_friendlyname_asc(bag, entry.alias.c_str(), -1) != 1)
            return std::unexpected(fail("PKCS12_add_friendlyname failed"));
        if (PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(id.data()), static_cast<int>(id.size())) != 1)
            return std::unexpected(fail("PKCS12_add_localkeyid failed"));
        // Chain certificates get no friendlyName or localKeyID, so only the entry's own
        // certificate pairs with a key.
        for (const Certificate& chain_cert : entry.chain) {
            const Certificate ca = VELLUM_TRY(without_bag_attributes(chain_cert));
            if (add_bag(cert_bags, [&](auto** s) { return PKCS12_add_cert(s, ca.get()); }) == nullptr)
                return std::unexpected(fail("PKCS12_add_cert failed for CA cert"));
        }
    }

    Pkcs7StackPtr safes;
    // Every certificate bag, from every entry and every chain, goes into this single encrypted
    // safe.
    if (!add_safe(safes, cert_bags.get(), NID_pbe_WithSHA1And40BitRC2_CBC, pass.c_str()))
        return std::unexpected(fail("PKCS12_add_safe failed for certs"));

    Pkcs12BagStackPtr key_bags;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const KeystoreEntry& entry = entries[i];
        PKCS12_SAFEBAG* bag = add_bag(key_bags, [&](auto** s) {
            return PKCS12_add_key(s, entry.key.get(), 0, iterations, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                  pass.c_str());
        });
        if (bag == nullptr)
            return std::unexpected(fail(fmt::format("PKCS12_add_key failed for entry {}", i)));
        if (PKCS12_add_friendlyname_asc(bag, entry.alias.c_str(), -1) != 1)
            return std::unexpected(fail("PKCS12_add_friendlyname failed"));
        const Bytes id = VELLUM_TRY(local_key_id(entry.certificate.get()));
        if (PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(id.data()), static_cast<int>(id.size())) != 1)
            return std::unexpected(fail("PKCS12_add_localkeyid failed"));
    }
    // Each key is already shrouded under the password, so its safe is written in the clear.
    if (!add_safe(safes, key_bags.get(), -1, nullptr))
        return std::unexpected(fail("PKCS12_add_safe failed for keys"));

    Pkcs12Ptr p12(PKCS12_add_safes(safes.get(), NID_pkcs7_data));
    if (!p12)
        return std::unexpected(fail("PKCS12_add_safes failed"));

    // RFC 7292, appendix B: the MAC key is derived from the password with its own salt.
    unsigned char salt[mac_salt_length];
    // A failure of the salt generation or of the MAC reports the same text. A length of -1 makes
    // the library measure the password up to its NUL.
    if (RAND_bytes(salt, sizeof salt) != 1 ||
        PKCS12_set_mac(p12.get(), pass.c_str(), -1, salt, sizeof salt, iterations, EVP_sha256()) != 1)
        return std::unexpected(fail("PKCS12_set_mac failed"));

    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d allocates the output itself; that buffer is freed on both
    // the failure path and the success path.
    const int len = i2d_PKCS12(p12.get(), &der);
    if (der == nullptr || len <= 0) {
        OPENSSL_free(der);
        return std::unexpected(fail("i2d_PKCS12 failed"));
    }
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

} // namespace vellum::core::crypto
