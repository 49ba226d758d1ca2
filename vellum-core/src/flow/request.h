#pragma once

// The certificate request: the part that needs the card (up to generateCertificate), the
// certificate fetch, and the encryption-token (ETK) registration that builds the final
// keystore.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/environment.h"
#include "core/error.h"
#include "core/file_limit.h"
#include "core/secret.h"
#include "crypto/keys.h"
#include "eid/card_session.h"
#include "eid/pin.h"
#include "flow/certificate_request.h"
#include "flow/pending.h"
#include "flow/progress.h"
#include "ra/records.h"
#include "ra/transport.h"

namespace vellum::core::flow {

// A request that has been sent: eHealth's answer in `request`, or, in `unanswered`, why no
// usable answer came (eHealth may hold the request all the same).
struct Submission {
    CertificateRequest request;
    std::optional<CoreError> unanswered;
};

// A request whose key and signing request are made and which has not been sent: what its
// checkpoint keeps (`request`), and what submit_request needs to send it.
class PreparedRequest {
public:
    [[nodiscard]] const CertificateRequest& request() const noexcept { return m_request; }

private:
    friend Result<PreparedRequest> prepare_request(const eid::CardSession&, const ra::ContactData&,
                                                   const eid::SharedPinProvider&, const ProgressReporter&, Environment,
                                                   const std::vector<std::string>&);
    friend Result<Submission> submit_request(PreparedRequest, const eid::CardSession&, const eid::SharedPinProvider&,
                                             const ProgressReporter&);
    explicit PreparedRequest(ra::RaClient client) : m_client(std::move(client)) {}

    CertificateRequest m_request;
    ra::RaClient m_client;
    ra::ContactData m_contact;
    std::vector<std::string> m_base_service_usages;
    std::string m_contract;
    crypto::Bytes m_csr;
    crypto::Bytes m_ca;
    crypto::Bytes m_root;
    bool m_is_ec = false;
};

// Reads the card, asks for the holder's qualities (the PIN's first request, "authentication")
// and the contract, and makes the new key and signing request: the request, named by its key's
// identifier, for its checkpoint. Reports reading_card, fetching_qualities,
// generating_contract, generating_keys. Nothing is sent that acts on eHealth's state.
[[nodiscard]] Result<PreparedRequest> prepare_request(const eid::CardSession& card, const ra::ContactData& contact,
                                                      const eid::SharedPinProvider& pin_provider,
                                                      const ProgressReporter& progress, Environment environment,
                                                      const std::vector<std::string>& base_service_usages);

// Signs generateCertificate with the card (the PIN's second request, "signature") and sends
// it; call it once the request's checkpoint is durable. Reports submitting_csr.
// An error means that eHealth holds nothing of the request: a failure before it is sent, or a
// refusal (`status`) that is provably this request's (ra::refusal_of). Once the request has
// left, every other failure of its answer, every other status included, gives the Submission
// with `unanswered`, and a reply whose PublicKeyIdentifier (white space trimmed, any case) is
// not the new key's counts as such.
[[nodiscard]] Result<Submission> submit_request(PreparedRequest prepared, const eid::CardSession& card,
                                                const eid::SharedPinProvider& pin_provider,
                                                const ProgressReporter& progress);

// The files of a request's checkpoint: the pending keystore (the new key under the placeholder
// certificate, encoded with the password) and its sidecar's record, with no answer in it yet
// unless the request has one. `crypto` when the placeholder or the keystore cannot be built.
struct CheckpointFiles {
    crypto::Bytes keystore;
    SidecarRecord record;
};
[[nodiscard]] Result<CheckpointFiles> checkpoint_files(const CertificateRequest& request, const SecretString& password);

// What the fetch stage asks for: the key identifier eHealth knows the request by, the warnings
// to pass through and the new authentication key.
struct CertificateFetch {
    std::string public_key_identifier;
    std::vector<ra::AntiPatternWarning> warnings;
    crypto::PrivateKey key;
};

struct FetchPolicy {
    std::chrono::milliseconds interval{3000};
    unsigned max_attempts = 20;
};

// How far this computer's clock may be from eHealth's when a delivered certificate's validity is
// checked. A certificate is valid from the moment it is issued, and a clock a little behind
// would otherwise take one delivered a moment ago for not yet valid and keep a sound request
// pending; clocks left unsynchronised drift by seconds to a few minutes, while a certificate
// that is really out of date is so by days or years.
inline constexpr std::chrono::seconds certificate_clock_skew{std::chrono::minutes(5)};

// The largest certificate getCertificate may deliver for a final keystore. Real ones take one
// or two KiB; the keystore holds the certificate and its CA certificate in both its entries, so
// with both at this bound it stays far within what its reader takes.
inline constexpr std::size_t max_delivered_certificate_size = std::size_t{64} << 10;
static_assert(4 * max_delivered_certificate_size + (std::size_t{64} << 10) <= max_read_size);

inline constexpr FetchPolicy request_fetch_policy{std::chrono::milliseconds(3000), 20};
inline constexpr FetchPolicy resume_fetch_policy{std::chrono::milliseconds(3000), 5};

// The input of the ETK registration.
struct EtkRegistration {
    std::vector<crypto::Certificate> chain;
    std::string public_key_identifier;
    std::vector<ra::AntiPatternWarning> warnings;
    crypto::PrivateKey authentication_key;
    crypto::Certificate certificate;
    Environment environment = Environment::production;
};

// The final keystore and what the reply says of it.
struct IssuedKeystore {
    crypto::Bytes keystore;
    std::string public_key_identifier;
    std::vector<ra::AntiPatternWarning> warnings;
    crypto::Certificate certificate;
    bool etk_to_be_activated = false;
};

enum class PendingReason : std::uint8_t { manual_validation, not_delivered, etk_failed };

[[nodiscard]] constexpr std::string_view pending_reason_name(PendingReason reason) noexcept
{
    switch (reason) {
    case PendingReason::manual_validation: return "manual_validation";
    case PendingReason::not_delivered: return "not_delivered";
    case PendingReason::etk_failed: return "etk_failed";
    }
    return {};
}

struct PendingOutcome {
    PendingReason reason = PendingReason::manual_validation;
    std::optional<std::string> detail;
};

// Issued, or still pending at eHealth with the reason.
using FlowOutcome = std::variant<IssuedKeystore, PendingOutcome>;

// How the fetch stage pauses between attempts (a real sleep unless a test replaces it).
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleep_pause(std::chrono::milliseconds interval);

// Polls getCertificate under the policy and registers the ETK when the certificate is there:
// one of the new key, signed by the CA certificate delivered after it, valid now (give or take
// certificate_clock_skew), neither above max_delivered_certificate_size. Never fails: every failure, a certificate that
// is none of these included, ends as a pending outcome with the error's message as detail.
[[nodiscard]] FlowOutcome fetch_certificate(const CertificateFetch& fetch, const FetchPolicy& policy,
                                            const SecretString& password, const ProgressReporter& progress,
                                            Environment environment, const Pause& pause = sleep_pause);

// Registers a new RSA encryption key at the ETK registration authority (challenge, then
// completion) and builds the two-entry final keystore, encoded with the password; `crypto`
// when it would be larger than max_read_size. Reports etk_start, etk_complete, building_p12,
// done. start_etk_registration then complete_etk_registration.
[[nodiscard]] Result<IssuedKeystore> register_etk(const EtkRegistration& registration, const SecretString& password,
                                                  const ProgressReporter& progress);

// The getCertificate half of fetch_certificate: the registration of the delivered
// certificate, or the pending outcome.
using FetchedCertificate = std::variant<EtkRegistration, PendingOutcome>;
[[nodiscard]] FetchedCertificate fetch_delivered_certificate(const CertificateFetch& fetch, const FetchPolicy& policy,
                                                             const ProgressReporter& progress, Environment environment,
                                                             const Pause& pause = sleep_pause);

// An ETK registration whose challenge is answered: its new key, and the certificate to submit
// for it (it carries the challenge's serial). Once completeETKregistration has left, eHealth
// may hold this key as the certificate's ETK whatever becomes of the answer.
struct StartedEtk {
    crypto::PrivateKey key;
    crypto::Certificate certificate;
};

// Reports etk_start; makes the key, asks for the challenge and answers it. Sends nothing that
// registers an ETK.
[[nodiscard]] Result<StartedEtk> start_etk_registration(const EtkRegistration& registration,
                                                        const ProgressReporter& progress);

// Reports etk_complete, sends completeETKregistration (once) and builds the final keystore
// (building_p12, done).
[[nodiscard]] Result<IssuedKeystore> complete_etk_registration(const EtkRegistration& registration,
                                                               const StartedEtk& etk, const SecretString& password,
                                                               const ProgressReporter& progress);

// The final keystore with an ETK that eHealth already holds (its token never arrived): the
// submitted certificate stands for it, as for a token that cannot be read. Reports
// building_p12, done.
[[nodiscard]] Result<IssuedKeystore> keystore_with_registered_etk(const EtkRegistration& registration,
                                                                  const StartedEtk& etk, bool to_be_activated,
                                                                  const SecretString& password,
                                                                  const ProgressReporter& progress);

// The started registration kept on disk before its completion leaves: a keystore under the
// password holding its key and certificate (complete_etk keeps it in a file of its own), or
// that keystore's Base64 as the sidecar keeps it (etk_registration). A registration started
// while eHealth already held an ETK over the certificate also keeps that certificate
// (`registered_over`): eHealth's status cannot tell afterwards which of the two keys it holds.
// `crypto` when it cannot be built; reading gives open_keystore's errors (`wrong_password`,
// `crypto`) or `protocol` for text that is no Base64.
struct CheckpointedEtk {
    StartedEtk etk;
    bool over_registered_etk = false;
};
[[nodiscard]] Result<crypto::Bytes> etk_checkpoint_keystore(const StartedEtk& etk, const SecretString& password,
                                                            const crypto::Certificate* registered_over = nullptr);
[[nodiscard]] Result<CheckpointedEtk> read_etk_checkpoint_keystore(crypto::ByteView keystore,
                                                                   const SecretString& password);
[[nodiscard]] Result<std::string> etk_checkpoint_text(const StartedEtk& etk, const SecretString& password);
[[nodiscard]] Result<StartedEtk> read_etk_checkpoint(std::string_view text, const SecretString& password);

// What eHealth holds as the certificate's ETK (ETKStatus of
// getCertificateInfoForAuthenticationCertificate, signed with the certificate): none for
// NOT_REQUESTED and IN_REQUEST. Any other status is `protocol`: nothing may be registered over it.
enum class RegisteredEtk : std::uint8_t { none, to_be_activated, active };
[[nodiscard]] Result<RegisteredEtk> registered_etk(const EtkRegistration& registration);

// The final keystore with a checkpointed ETK when eHealth holds an ETK over the certificate
// (keystore_with_registered_etk); none when it holds none, and a new registration may go.
// registered_etk's errors: nothing may be registered then.
[[nodiscard]] Result<std::optional<IssuedKeystore>> keystore_with_checkpointed_etk(const EtkRegistration& registration,
                                                                                   const StartedEtk& etk,
                                                                                   const SecretString& password,
                                                                                   const ProgressReporter& progress);

} // namespace vellum::core::flow
