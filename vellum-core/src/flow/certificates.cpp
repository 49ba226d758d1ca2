/*
 * Lists the card holder's certificates. It reads the authentication certificate to learn the key
 * type, builds a card signer for the authentication key, and sends the signed certificate-info
 * request, reporting each stage through `progress`.
 */
#include "flow/certificates.h"

#include "crypto/keys.h"
#include "eid/eid_signer.h"
#include "eid/read.h"
#include "ra/certra.h"
#include "ra/transport.h"

namespace vellum::core::flow {

Result<std::vector<ra::CertificateInfo>> list_certificates(const eid::CardSession& card, Environment environment,
                                                           const eid::SharedPinProvider& pin_provider,
                                                           const ProgressReporter& progress)
{
    // The HTTP client is built before the card is touched, so a client failure never starts a card
    // read.
    auto client = VELLUM_TRY(ra::build_http_client(environment));
    progress(ProgressStep::reading_card);
    const auto auth_certificate = VELLUM_TRY(
        eid::read_eid_file(card, eid::EidFile::of(eid::EidFileKind::AuthenticationCertificate)));
    // The signer must know whether the key is EC, and the certificate on the card is what tells
    // it.
    const bool is_ec = VELLUM_TRY(crypto::certificate_is_ec(auth_certificate));
    auto signer = VELLUM_TRY(eid::make_eid_signer(card, eid::EidKey::authentication, is_ec, pin_provider));

    progress(ProgressStep::fetching_certificate_info);
    const auto reply = VELLUM_TRY(ra::get_certificate_info_for_citizen(client, signer));
    std::vector<ra::CertificateInfo> certificates;
    for (const auto& element : ra::certificate_info_elements(reply.response))
        certificates.push_back(ra::parse_certificate_info(element));
    // `done` is only reported on success; any earlier error returns without it.
    progress(ProgressStep::done);
    return certificates;
}

} // namespace vellum::core::flow
