/*
 * Carries a certificate request from the card to the final keystore. prepare_request checks the
 * texts and the server version, reads the card, proves the holder's quality with the
 * authentication key, fetches the contract and makes the new key and CSR. submit_request signs
 * with the non-repudiation key and sends the request, and it keeps the request whenever eHealth
 * may hold it. fetch_delivered_certificate polls getCertificate and checks what arrives;
 * register_etk then starts and completes an ETK registration, and final_keystore writes the
 * two-entry keystore. Checkpoint keystores let a request or a started ETK registration be resumed,
 * and registered_etk asks eHealth how far a registration got.
 */
#include "flow/request.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "crypto/certificate.h"
#include "crypto/csr.h"
#include "crypto/dn.h"
#include "crypto/etk.h"
#include "crypto/keys.h"
#include "crypto/keystore_reader.h"
#include "crypto/keystore_signer.h"
#include "crypto/keystore_writer.h"
#include "eid/apdu.h"
#include "eid/eid_signer.h"
#include "eid/read.h"
#include "flow/pending.h"
#include "flow/person.h"
#include "ra/certra.h"
#include "ra/contract.h"
#include "ra/etkra.h"
#include "ra/namespaces.h"
#include "ra/records.h"
#include "ra/refusal.h"
#include "ra/reply.h"
#include "ra/request_text.h"
#include "ra/transport.h"
#include "ra/version.h"

namespace vellum::core::flow {

namespace {

using eid::EidFile;
using eid::EidFileKind;

void report(const ProgressReporter& progress, ProgressStep step)
{
    // An empty reporter is allowed; steps then go unreported.
    if (progress)
        progress(step);
}

} // namespace

namespace {

// The same identifier written as the new key's, when the answer names it otherwise.
bool names_the_key(std::string_view answered, std::string_view computed)
{
    // Trims the answer, then compares character by character ignoring case, and the lengths must
    // match too: " ab12" names "AB12", while "AB1" does not.
    const std::string trimmed = ra::trim_unicode_space(answered);
    return std::ranges::equal(trimmed, computed, [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    });
}

// The answer's values into the request; why the answer cannot be taken otherwise.
std::optional<CoreError> take_answer(const ra::CheckedReply& reply, CertificateRequest& request)
{
    // Returns why the answer cannot be taken, or nothing; the request is changed only once the key
    // matches.
    auto named = ra::require_public_key_identifier(reply.response);
    if (!named)
        return std::move(named).error();
    if (!names_the_key(*named, request.public_key_identifier))
        return CoreError::protocol(fmt::format(
            "generateCertificate response names the key \"{}\", not the new key {}, which stays the request's name",
            *named, request.public_key_identifier));
    // Any text other than exactly "true", or none at all, stores false, so once an answer is taken
    // automatically_validated is set either way.
    request.automatically_validated = ra::child_text(reply.response, "AutomaticallyValidated") ==
                                      std::optional<std::string>("true");
    request.warnings = ra::warnings_from_status_detail(reply.response);
    return std::nullopt;
}

} // namespace

// All contact and usage texts are checked before any network call; the server version is asked
// first because it decides the key type below.
Result<PreparedRequest> prepare_request(const eid::CardSession& card, const ra::ContactData& contact,
                                        const eid::SharedPinProvider& pin_provider, const ProgressReporter& progress,
                                        Environment environment, const std::vector<std::string>& base_service_usages)
{
    VELLUM_TRY(ra::require_xml_text(contact));
    for (const auto& usage : base_service_usages)
        VELLUM_TRY(text::require_xml_text("a base service usage", usage));
    // The client lives in the PreparedRequest, which submit_request later uses to send.
    PreparedRequest prepared(VELLUM_TRY(ra::build_http_client(environment)));
    ra::RaClient& client = prepared.m_client;
    const ra::ManagerVersion version = VELLUM_TRY(ra::check_server_version(client, environment));

    report(progress, ProgressStep::reading_card);
    const auto identity_file = VELLUM_TRY(eid::read_eid_file(card, EidFile::of(EidFileKind::Identity)));
    const eid::EidIdentity identity = VELLUM_TRY(eid::parse_identity_file(identity_file));
    const ra::Person person = person_from_identity(identity);
    VELLUM_TRY(ra::require_xml_text(person));
    auto auth_certificate = VELLUM_TRY(eid::read_eid_file(card, EidFile::of(EidFileKind::AuthenticationCertificate)));
    // The card's key type is kept for both card signers: this one and the non-repudiation signer
    // in submit_request.
    const bool is_ec = VELLUM_TRY(crypto::certificate_is_ec(auth_certificate));
    auto [ca, root] = VELLUM_TRY(eid::read_ca_and_root(card));

    report(progress, ProgressStep::fetching_qualities);
    {
        eid::EidSigner signer(std::move(auth_certificate), {ca, root}, card, pin_provider, eid::EidKey::authentication,
                              is_ec);
        auto qualities = VELLUM_TRY(ra::get_actor_qualities(client, identity.ssin, signer));
        // Exactly "true": no trimming, no other capitalisation.
        if (ra::child_text(qualities.response, "NaturalPersonAuthorization") != std::optional<std::string>("true"))
            return std::unexpected(CoreError::no_health_care_quality());
    }

    report(progress, ProgressStep::generating_contract);
    auto contract_reply = VELLUM_TRY(ra::generate_contract(client, contact, person));
    ra::ContractDocument contract = VELLUM_TRY(ra::extract_contract(
        contract_reply.response, contract_reply.document, ra::contract_prefix_certificate, ra::certra_core_namespace));
    const crypto::CsrSubject subject = VELLUM_TRY(crypto::csr_subject_from_dn(contract.dn));

    report(progress, ProgressStep::generating_keys);
    // A manager version of ec_p384 gets a P-384 key, and any other version an RSA-2048 key.
    crypto::PrivateKey key = VELLUM_TRY(version == ra::ManagerVersion::ec_p384 ? crypto::generate_ec_p384()
                                                                               : crypto::generate_rsa_2048());
    prepared.m_csr = VELLUM_TRY(crypto::build_csr(subject, key));

    // eHealth names the request by its key, so the request can be kept under that name before
    // it leaves.
    CertificateRequest& request = prepared.m_request;
    request.identity = identity;
    request.common_name = subject.contract_cn;
    // The identifier is written in upper-case hexadecimal, the form that names_the_key compares
    // against.
    request.public_key_identifier = crypto::hex_upper(VELLUM_TRY(crypto::compute_public_key_identifier(key)));
    request.key = std::move(key);
    request.environment = environment;
    // created_at keeps the system clock at nanosecond precision.
    request.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    prepared.m_contact = contact;
    prepared.m_base_service_usages = base_service_usages;
    prepared.m_contract = std::move(contract.contract);
    prepared.m_ca = std::move(ca);
    prepared.m_root = std::move(root);
    prepared.m_is_ec = is_ec;
    return prepared;
}

// Takes the prepared request by value and moves its CA, root and request out as it goes.
Result<Submission> submit_request(PreparedRequest prepared, const eid::CardSession& card,
                                  const eid::SharedPinProvider& pin_provider, const ProgressReporter& progress)
{
    report(progress, ProgressStep::submitting_csr);
    auto nonrep_certificate = VELLUM_TRY(eid::read_eid_file(card, EidFile::of(EidFileKind::NonRepudiationCertificate)));
    eid::EidSigner signer(std::move(nonrep_certificate), {std::move(prepared.m_ca), std::move(prepared.m_root)}, card,
                          pin_provider, eid::EidKey::non_repudiation, prepared.m_is_ec);
    const ra::OutgoingRequest signed_request = VELLUM_TRY(ra::signed_generate_certificate_request(
        prepared.m_contact, prepared.m_csr, prepared.m_contract, prepared.m_base_service_usages, signer));

    // From here on eHealth may hold the request, whatever becomes of its answer.
    Submission submission{std::move(prepared.m_request), std::nullopt};
    auto reply = ra::send_generate_certificate(prepared.m_client, signed_request,
                                               submission.request.public_key_identifier);
    if (!reply) {
        // Only a refusal ends without a submission; any other failure returns the submission with
        // the error in unanswered, so the caller keeps the request.
        if (reply.error().refusal == ra::Refusal::refused)
            return std::unexpected(std::move(reply.error().error));
        submission.unanswered = std::move(reply.error().error);
        return submission;
    }
    // A reply that cannot be taken also goes into unanswered rather than failing the call.
    submission.unanswered = take_answer(*reply, submission.request);
    return submission;
}

Result<CheckpointFiles> checkpoint_files(const CertificateRequest& request, const SecretString& password)
{
    // No certificate exists yet, so a placeholder for the new key fills the single Authentication
    // entry; the sidecar keeps what the keystore cannot.
    const auto certificate = VELLUM_TRY(crypto::placeholder_certificate(request.key));
    const crypto::KeystoreEntry entry{"Authentication", {}, request.key, certificate};
    return CheckpointFiles{VELLUM_TRY(crypto::encode_keystore(password.view(), std::span(&entry, 1))),
                           sidecar_record_from_request(request)};
}

void sleep_pause(std::chrono::milliseconds interval)
{
    // Blocks the calling thread for the interval.
    std::this_thread::sleep_for(interval);
}

namespace {

enum class Delivery { delivered, not_yet };

// One getCertificate: the delivered certificates, nothing yet, or the error that ends polling.
Result<std::pair<Delivery, std::vector<crypto::Certificate>>> get_certificate_once(ra::RaClient& client,
                                                                                   std::string_view pki)
{
    // A status error whose detail codes include CERT_NOT_YET_DELIVERED means wait; any other error
    // ends polling.
    auto reply = ra::get_certificate(client, pki);
    if (!reply) {
        const CoreError& e = reply.error();
        if (e.kind() == CoreErrorKind::status) {
            for (const auto& code : e.detail_codes())
                if (code == "CERT_NOT_YET_DELIVERED")
                    return std::pair{Delivery::not_yet, std::vector<crypto::Certificate>{}};
        }
        return std::unexpected(std::move(reply).error());
    }
    std::vector<crypto::Certificate> certificates;
    // Each X509Certificate is trimmed, decoded and parsed in document order; one bad element fails
    // the whole call, and an answer with none counts as not yet delivered.
    for (const auto& element : ra::children_named(reply->response, "X509Certificate")) {
        const std::string text = ra::trim_unicode_space(element.text());
        auto der = text::base64_decode(text);
        if (!der)
            return std::unexpected(CoreError::protocol(fmt::format("bad base64 certificate: {}", der.error())));
        if (der->size() > max_delivered_certificate_size)
            return std::unexpected(
                CoreError::protocol(fmt::format("getCertificate delivered a certificate of {} bytes, more than the {} "
                                                "a keystore keeps",
                                                der->size(), max_delivered_certificate_size)));
        certificates.push_back(VELLUM_TRY(crypto::certificate_from_der(*der)));
    }
    if (certificates.empty())
        return std::pair{Delivery::not_yet, std::move(certificates)};
    return std::pair{Delivery::delivered, std::move(certificates)};
}

PendingOutcome not_delivered(const CoreError& error)
{
    // Only the message text is kept in the pending outcome.
    return PendingOutcome{PendingReason::not_delivered, error.message()};
}

// Why the delivered certificate cannot go into a final keystore, if it cannot: a keystore must
// pair the key with its certificate and hold the certificate's issuer, or its own reader
// refuses it, and a certificate outside its validity serves nobody.
std::optional<CoreError> unusable(const crypto::Certificate& certificate, const crypto::Certificate& ca,
                                  const crypto::PrivateKey& key)
{
    // The checks run in this order: the key, then the signature of the CA delivered with it, then
    // validity at this computer's clock with certificate_clock_skew allowed.
    if (!crypto::certifies_key(certificate, key))
        return CoreError::protocol("getCertificate delivered a certificate for another key");
    const crypto::Certificate chain[] = {ca};
    if (!crypto::reads_as_issued(key, certificate, chain))
        return CoreError::protocol("getCertificate delivered a certificate that the CA certificate delivered with it "
                                   "did not sign");
    const auto now = std::chrono::system_clock::now();
    // Formatted only in the two failing cases.
    const auto clock = [&] { return fmt::format("; the clock of this computer says {}", crypto::time_text(now)); };
    switch (crypto::validity_at(certificate, now, certificate_clock_skew)) {
    case crypto::Validity::valid: return std::nullopt;
    case crypto::Validity::not_yet_valid:
        return CoreError::protocol(fmt::format("getCertificate delivered a certificate that is valid only from {}{}",
                                               crypto::not_before_text(certificate), clock()));
    case crypto::Validity::expired:
        return CoreError::protocol(fmt::format("getCertificate delivered a certificate that expired on {}{}",
                                               crypto::not_after_text(certificate), clock()));
    }
    // Reached only if validity_at returns a value outside the three cases.
    return std::nullopt;
}

} // namespace

FetchedCertificate fetch_delivered_certificate(const CertificateFetch& fetch, const FetchPolicy& policy,
                                               const ProgressReporter& progress, Environment environment,
                                               const Pause& pause)
{
    // Even a client that cannot be built leaves the request pending rather than failing.
    auto client = ra::build_http_client(environment);
    if (!client)
        return not_delivered(client.error());
    report(progress, ProgressStep::fetching_certificate);

    std::vector<crypto::Certificate> certificates;
    // Each call counts as one attempt, and a pause follows only when another call will be made:
    // with max_attempts 3 there are three calls and two pauses before not_yet_delivered, and with
    // 0 one call still runs.
    for (unsigned attempt = 1;; ++attempt) {
        auto got = get_certificate_once(*client, fetch.public_key_identifier);
        if (!got)
            return not_delivered(got.error());
        if (got->first == Delivery::delivered) {
            certificates = std::move(got->second);
            break;
        }
        if (attempt >= policy.max_attempts)
            return not_delivered(CoreError::not_yet_delivered());
        pause(policy.interval);
    }
    // The first certificate is the holder's and the second its CA; any after the second are
    // dropped.
    if (certificates.size() < 2)
        return not_delivered(CoreError::protocol("getCertificate answered without the CA certificate"));
    // Checked before any ETK is registered with it: the request stays pending, to be resumed
    // once eHealth delivers a certificate that can be kept.
    if (auto why = unusable(certificates[0], certificates[1], fetch.key))
        return not_delivered(*why);

    EtkRegistration registration;
    // The chain holds the CA alone; the key comes from the fetch and the certificate from the
    // delivery.
    registration.chain = {certificates[1]};
    registration.public_key_identifier = fetch.public_key_identifier;
    registration.warnings = fetch.warnings;
    registration.authentication_key = fetch.key;
    registration.certificate = certificates[0];
    registration.environment = environment;
    return registration;
}

FlowOutcome fetch_certificate(const CertificateFetch& fetch, const FetchPolicy& policy, const SecretString& password,
                              const ProgressReporter& progress, Environment environment, const Pause& pause)
{
    auto delivered = fetch_delivered_certificate(fetch, policy, progress, environment, pause);
    // A pending outcome passes through; a failed ETK registration also ends as pending, with
    // reason etk_failed, not as an error.
    if (auto* pending = std::get_if<PendingOutcome>(&delivered))
        return std::move(*pending);
    auto issued = register_etk(std::get<EtkRegistration>(delivered), password, progress);
    if (!issued)
        return PendingOutcome{PendingReason::etk_failed, issued.error().message()};
    return std::move(*issued);
}

Result<IssuedKeystore> register_etk(const EtkRegistration& registration, const SecretString& password,
                                    const ProgressReporter& progress)
{
    // Starts and completes in one go, with no checkpoint between the two calls.
    const StartedEtk etk = VELLUM_TRY(start_etk_registration(registration, progress));
    return complete_etk_registration(registration, etk, password, progress);
}

Result<StartedEtk> start_etk_registration(const EtkRegistration& registration, const ProgressReporter& progress)
{
    // Each call builds its own client and a signer over the authentication key and certificate, so
    // completion needs only the registration and the StartedEtk.
    auto client = VELLUM_TRY(ra::build_http_client(registration.environment));
    crypto::KeystoreSigner signer(registration.chain, registration.authentication_key, registration.certificate);

    report(progress, ProgressStep::etk_start);
    // The ETK key is RSA-2048 whatever the type of the authentication key.
    crypto::PrivateKey etk_key = VELLUM_TRY(crypto::generate_rsa_2048());
    const crypto::Bytes etk_public = VELLUM_TRY(crypto::public_key_der(etk_key));
    auto start = VELLUM_TRY(ra::start_etk_registration(client, etk_public, signer));
    const std::string challenge_text = VELLUM_TRY(ra::require_challenge(start.response));
    const crypto::Bytes challenge = VELLUM_TRY(ra::decode_challenge(challenge_text));
    // The challenge is checked with the new ETK key and yields the serial that is handed to
    // reissue_certificate.
    const auto serial = VELLUM_TRY(crypto::check_etk_challenge(etk_key, challenge));

    crypto::Certificate reissued = VELLUM_TRY(
        crypto::reissue_certificate(serial, etk_key, registration.authentication_key, registration.certificate));
    return StartedEtk{std::move(etk_key), std::move(reissued)};
}

namespace {

// The two-entry final keystore with the ETK certificate chosen.
Result<IssuedKeystore> final_keystore(const EtkRegistration& registration, const crypto::PrivateKey& etk_key,
                                      const crypto::Certificate& etk_certificate, bool to_be_activated,
                                      const SecretString& password, const ProgressReporter& progress)
{
    report(progress, ProgressStep::building_p12);
    // The ETK entry's alias is its certificate's serial in decimal; its chain starts with the
    // authentication certificate, followed by the registration chain.
    const std::string alias = VELLUM_TRY(crypto::serial_decimal(etk_certificate));
    std::vector<crypto::Certificate> etk_chain{registration.certificate};
    etk_chain.insert(etk_chain.end(), registration.chain.begin(), registration.chain.end());
    const crypto::KeystoreEntry entries[] = {
        {"Authentication", registration.chain, registration.authentication_key, registration.certificate},
        {alias, std::move(etk_chain), etk_key, etk_certificate},
    };
    IssuedKeystore issued;
    issued.keystore = VELLUM_TRY(crypto::encode_keystore(password.view(), entries));
    // A keystore its own reader refuses would lose the key for good.
    if (issued.keystore.size() > max_read_size)
        return std::unexpected(
            CoreError::crypto(fmt::format("the final keystore would take {} bytes, more than the {} its reader takes",
                                          issued.keystore.size(), max_read_size)));
    issued.public_key_identifier = registration.public_key_identifier;
    issued.warnings = registration.warnings;
    issued.certificate = registration.certificate;
    issued.etk_to_be_activated = to_be_activated;

    // done is reported only once the keystore has been encoded and has passed the size check.
    report(progress, ProgressStep::done);
    return issued;
}

} // namespace

Result<IssuedKeystore> complete_etk_registration(const EtkRegistration& registration, const StartedEtk& etk,
                                                 const SecretString& password, const ProgressReporter& progress)
{
    auto client = VELLUM_TRY(ra::build_http_client(registration.environment));
    crypto::KeystoreSigner signer(registration.chain, registration.authentication_key, registration.certificate);

    report(progress, ProgressStep::etk_complete);
    const crypto::Bytes reissued_der = VELLUM_TRY(crypto::certificate_der(etk.certificate));
    auto complete = VELLUM_TRY(ra::complete_etk_registration(client, reissued_der, signer));
    const std::string etk_text = VELLUM_TRY(ra::require_etk(complete.response));
    const crypto::Bytes token = VELLUM_TRY(ra::decode_etk(etk_text));
    // ToBeActivated counts as set only for the exact text "true".
    const bool to_be_activated = ra::child_text(complete.response, "ToBeActivated") ==
                                 std::optional<std::string>("true");

    // A token the walk cannot read, or whose certificate certifies another key, is no failure:
    // the keystore then keeps the certificate that was submitted for registration.
    crypto::Certificate etk_certificate = etk.certificate;
    // A token whose content is no readable certificate fails the call; only an unreadable token or
    // a certificate for another key falls back.
    if (auto content = crypto::etk_token_content(token)) {
        auto from_token = VELLUM_TRY(crypto::certificate_from_der(*content));
        if (crypto::certifies_key(from_token, etk.key))
            etk_certificate = std::move(from_token);
    }
    return final_keystore(registration, etk.key, etk_certificate, to_be_activated, password, progress);
}

Result<IssuedKeystore> keystore_with_registered_etk(const EtkRegistration& registration, const StartedEtk& etk,
                                                    bool to_be_activated, const SecretString& password,
                                                    const ProgressReporter& progress)
{
    // Makes no completion call: the keystore takes etk.certificate, the reissued certificate, and
    // the given activation flag.
    return final_keystore(registration, etk.key, etk.certificate, to_be_activated, password, progress);
}

namespace {

// The alias of the one entry of an ETK checkpoint; the reader takes the keystore's first key.
constexpr std::string_view etk_checkpoint_alias = "ETK";

} // namespace

Result<crypto::Bytes> etk_checkpoint_keystore(const StartedEtk& etk, const SecretString& password,
                                              const crypto::Certificate* registered_over)
{
    std::vector<crypto::Certificate> chain;
    // The certificate the registration was made over, when given, goes into the entry's chain;
    // read_etk_checkpoint_keystore turns its presence back into a flag.
    if (registered_over != nullptr)
        chain.push_back(*registered_over);
    const crypto::KeystoreEntry entry{std::string(etk_checkpoint_alias), std::move(chain), etk.key, etk.certificate};
    return crypto::encode_keystore(password.view(), std::span(&entry, 1));
}

Result<CheckpointedEtk> read_etk_checkpoint_keystore(crypto::ByteView keystore, const SecretString& password)
{
    auto opened = VELLUM_TRY(crypto::open_keystore(keystore, password.view()));
    // A checkpoint whose certificate is not for its key is refused.
    if (!crypto::certifies_key(opened.certificate, opened.key))
        return std::unexpected(CoreError::crypto("the ETK registration's certificate is not of its key"));
    return CheckpointedEtk{{std::move(opened.key), std::move(opened.certificate)}, !opened.other_certificates.empty()};
}

Result<std::string> etk_checkpoint_text(const StartedEtk& etk, const SecretString& password)
{
    return text::base64_encode(VELLUM_TRY(etk_checkpoint_keystore(etk, password)));
}

Result<StartedEtk> read_etk_checkpoint(std::string_view text, const SecretString& password)
{
    // Bad Base64 is a protocol fault; the registered-over flag is dropped from the result.
    auto der = text::base64_decode(text);
    if (!der)
        return std::unexpected(CoreError::protocol(fmt::format("bad base64 ETK registration: {}", der.error())));
    return VELLUM_TRY(read_etk_checkpoint_keystore(*der, password)).etk;
}

Result<RegisteredEtk> registered_etk(const EtkRegistration& registration)
{
    auto client = VELLUM_TRY(ra::build_http_client(registration.environment));
    crypto::KeystoreSigner signer(registration.chain, registration.authentication_key, registration.certificate);
    const ra::CertificateInfo info = VELLUM_TRY(ra::certificate_info_for_authentication_certificate(client, signer));
    // The status is trimmed. NOT_REQUESTED and IN_REQUEST mean nothing is registered yet,
    // WAIT_FOR_ACTIVATION and VALID_ACTIVE mean a registration is held, and any other status is an
    // error.
    const std::string status = ra::trim_unicode_space(info.etk_status);
    if (status == "NOT_REQUESTED" || status == "IN_REQUEST")
        return RegisteredEtk::none;
    if (status == "WAIT_FOR_ACTIVATION")
        return RegisteredEtk::to_be_activated;
    if (status == "VALID_ACTIVE")
        return RegisteredEtk::active;
    return std::unexpected(CoreError::protocol(fmt::format(
        "eHealth gives the ETK of the certificate the status \"{}\": no ETK is registered over it", status)));
}

Result<std::optional<IssuedKeystore>> keystore_with_checkpointed_etk(const EtkRegistration& registration,
                                                                     const StartedEtk& etk,
                                                                     const SecretString& password,
                                                                     const ProgressReporter& progress)
{
    const RegisteredEtk held = VELLUM_TRY(registered_etk(registration));
    // Nothing registered gives no keystore; otherwise the activation flag follows the status, so
    // WAIT_FOR_ACTIVATION gives true and VALID_ACTIVE false.
    if (held == RegisteredEtk::none)
        return std::nullopt;
    return VELLUM_TRY(
        keystore_with_registered_etk(registration, etk, held == RegisteredEtk::to_be_activated, password, progress));
}

} // namespace vellum::core::flow
