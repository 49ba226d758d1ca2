/*
 * Activates the ETK by opening the keystore with its password, building the HTTP client for the
 * environment, and sending the activation signed with the keystore's key and certificate. The
 * first failing step ends it.
 */
#include "flow/activate.h"

#include "crypto/keystore_reader.h"
#include "crypto/keystore_signer.h"
#include "ra/etkra.h"
#include "ra/transport.h"

namespace vellum::core::flow {

Result<void> activate_etk(const std::vector<std::uint8_t>& keystore, std::string_view password, Environment environment)
{
    auto opened = VELLUM_TRY(crypto::open_keystore(keystore, password));
    auto client = VELLUM_TRY(ra::build_http_client(environment));
    // The signer takes ownership of the opened keystore's parts, so `opened` must not be used
    // after this line.
    crypto::KeystoreSigner signer(std::move(opened.other_certificates), std::move(opened.key),
                                  std::move(opened.certificate));
    VELLUM_TRY(ra::activate_etk(client, signer));
    return {};
}

} // namespace vellum::core::flow
