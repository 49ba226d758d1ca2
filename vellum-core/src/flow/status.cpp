/*
 * Asks the registration service about a keystore's certificate, signing the request with that
 * keystore's own key and chain.
 */
#include "flow/status.h"

#include <variant>

#include "crypto/keystore_reader.h"
#include "crypto/keystore_signer.h"
#include "ra/certra.h"
#include "ra/transport.h"

namespace vellum::core::flow {

Result<ra::CertificateInfo> query_certificate_status(const std::vector<std::uint8_t>& keystore,
                                                     std::string_view password, Environment environment)
{
    auto contents = VELLUM_TRY(crypto::inspect_keystore_file(keystore, password));
    auto* issued = std::get_if<crypto::IssuedContents>(&contents);
    // A keystore holding a pending request has no certificate to ask about, so it is refused
    // before any HTTP client is built.
    if (issued == nullptr)
        return std::unexpected(CoreError::crypto("this keystore holds a pending request, not an issued certificate"));
    auto client = VELLUM_TRY(ra::build_http_client(environment));
    // The issued contents are moved into the signer; `contents` is not used after this.
    crypto::KeystoreSigner signer(std::move(issued->chain), std::move(issued->key), std::move(issued->certificate));
    return ra::certificate_info_for_authentication_certificate(client, signer);
}

} // namespace vellum::core::flow
