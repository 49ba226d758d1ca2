#pragma once

// Signing with one of the eID card's two keys after verifying the PIN.

#include <vector>

#include "core/error.h"
#include "core/signer.h"
#include "eid/card_session.h"
#include "eid/identity.h"
#include "eid/pin.h"

namespace vellum::core::eid {

// The card's key as a Signer. Lent the session, which outlives it; asks the PIN provider at
// every signature.
class EidSigner final : public Signer {
public:
    EidSigner(Bytes certificate, std::vector<Bytes> chain, const CardSession& session, SharedPinProvider pin_provider,
              EidKey key, bool is_ec)
        : m_certificate(std::move(certificate)), m_chain(std::move(chain)), m_session(&session),
          m_pin_provider(std::move(pin_provider)), m_key(key), m_is_ec(is_ec)
    {
    }

    // Hashes the data once (SHA-384 for EC, SHA-256 for RSA), asks the PIN, then SELECT of the
    // Belpic DF (DF00, where the keys are, by its file identifier: from the current DF, else from
    // the master file 3F00), MANAGE SECURITY ENVIRONMENT, VERIFY and PERFORM SECURITY OPERATION:
    // COMPUTE DIGITAL SIGNATURE (without Le in T=0, where its answer comes with GET RESPONSE) in
    // one card transaction that ends with a card reset.
    // A PIN the card refuses is asked again with the tries left until the card blocks it.
    // Fails with the provider's error (`pin_cancelled`), `pin` for a malformed PIN or a
    // VERIFY failure, `pin_blocked`, `card` for transmit and signing failures, `crypto` for
    // an unusable hash length, `card` when no transaction can be had. The PIN is wiped on
    // every path.
    [[nodiscard]] Result<Bytes> sign(const Bytes& data) override;
    // [certificate, CA certificate, root certificate].
    [[nodiscard]] Result<std::vector<Bytes>> certificate_chain() const override;
    [[nodiscard]] bool is_ec() const override { return m_is_ec; }
    [[nodiscard]] std::string_view signature_method() const override;

    [[nodiscard]] EidKey key() const noexcept { return m_key; }
    [[nodiscard]] const Bytes& certificate() const noexcept { return m_certificate; }

private:
    Bytes m_certificate;
    std::vector<Bytes> m_chain;
    const CardSession* m_session;
    SharedPinProvider m_pin_provider;
    EidKey m_key;
    bool m_is_ec;
};

// Reads the key's certificate, then the CA and root certificates; gives the first read error
// unchanged.
[[nodiscard]] Result<EidSigner> make_eid_signer(const CardSession& session, EidKey key, bool is_ec,
                                                SharedPinProvider pin_provider);

} // namespace vellum::core::eid
