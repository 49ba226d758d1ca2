/*
 * Revokes a certificate for the card holder: it reads the card's identity and authentication
 * certificate, asks the service for an unsigned revocation contract, then sends the revocation
 * carrying that contract, signed with the card's non-repudiation key. Each failing step returns
 * its error at once, so the revocation is only sent when every earlier step has succeeded.
 */
#include "flow/revoke.h"

#include "core/text.h"
#include "crypto/keys.h"
#include "eid/eid_signer.h"
#include "eid/read.h"
#include "flow/person.h"
#include "ra/certra.h"
#include "ra/contract.h"
#include "ra/namespaces.h"
#include "ra/request_text.h"
#include "ra/transport.h"

namespace vellum::core::flow {

Result<void> revoke_certificate(const eid::CardSession& card, Environment environment,
                                const std::string& public_key_identifier, ra::RevocationReason reason,
                                const eid::SharedPinProvider& pin_provider, const ProgressReporter& progress)
{
    using eid::EidFile;
    using eid::EidFileKind;

    // Checked before any card read or network call, because the identifier is placed in both
    // requests.
    VELLUM_TRY(text::require_xml_text("publicKeyIdentifier", public_key_identifier));
    auto client = VELLUM_TRY(ra::build_http_client(environment));
    progress(ProgressStep::reading_card);
    const auto identity_file = VELLUM_TRY(eid::read_eid_file(card, EidFile::of(EidFileKind::Identity)));
    const auto identity = VELLUM_TRY(eid::parse_identity_file(identity_file));
    const auto auth_certificate = VELLUM_TRY(
        eid::read_eid_file(card, EidFile::of(EidFileKind::AuthenticationCertificate)));
    // Only the key type is taken from the authentication certificate; it is passed to the
    // non-repudiation signer below as its EC flag.
    const bool is_ec = VELLUM_TRY(crypto::certificate_is_ec(auth_certificate));
    const ra::Person holder = person_from_identity(identity);
    VELLUM_TRY(ra::require_xml_text(holder));

    progress(ProgressStep::generating_contract);
    auto reply = VELLUM_TRY(ra::generate_revocation_contract(client, public_key_identifier, holder, reason));
    const auto contract = VELLUM_TRY(ra::extract_contract(
        reply.response, reply.document, ra::contract_prefix_revocation, ra::certra_protocol_namespace));

    auto signer = VELLUM_TRY(eid::make_eid_signer(card, eid::EidKey::non_repudiation, is_ec, pin_provider));
    VELLUM_TRY(ra::revoke(client, public_key_identifier, contract.contract, signer));
    progress(ProgressStep::done);
    return {};
}

} // namespace vellum::core::flow
