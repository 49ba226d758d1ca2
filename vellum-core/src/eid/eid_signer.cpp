#include "eid/eid_signer.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "core/secret.h"
#include "crypto/digest.h"
#include "eid/apdu.h"
#include "eid/read.h"

namespace vellum::core::eid {

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t sw_ok = 0x9000;

// DER DigestInfo prefix of SHA-256 (RFC 8017 section 9.2, note 1).
constexpr std::array<std::uint8_t, 19> sha256_digest_info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

std::uint8_t key_reference(EidKey key)
{
    return static_cast<std::uint8_t>(0x82 + static_cast<std::uint8_t>(key));
}

Result<std::uint8_t> ec_algorithm_reference(std::size_t hash_length)
{
    switch (hash_length) {
    case 32: return 0x01;
    case 48: return 0x02;
    case 64: return 0x04;
    default:
        return std::unexpected(
            CoreError::crypto(fmt::format("unsupported ECDSA hash length {} (expected 32/48/64 bytes)", hash_length)));
    }
}

// The card's keys belong to the Belpic DF: MANAGE SECURITY ENVIRONMENT finds them only while it
// is the current DF, and a reset (ours at the end of every signature, or another program's)
// leaves the card at the master file. The card's manuals give SELECT by path (P1 08) for EFs;
// a DF is selected by its file identifier (P1 02), which finds the children of the current DF.
constexpr std::array<std::uint8_t, 7> select_belpic_df = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0xDF, 0x00};
constexpr std::array<std::uint8_t, 7> select_master_file = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x3F, 0x00};
constexpr std::uint16_t sw_not_found = 0x6A82;
constexpr std::uint16_t sw_wrong_parameters = 0x6A86;

// One command; a failing transmit is `card` "{what} transmit failed: {}".
Result<Bytes> exchange(const CardSession& session, std::span<const std::uint8_t> command, std::string_view what)
{
    auto response = session.transmit(command, receive_capacity);
    if (!response)
        return std::unexpected(
            CoreError::card(fmt::format("{} transmit failed: {}", what, scard_error_text(response.error()))));
    return std::move(*response);
}

std::uint8_t hi(std::uint16_t sw)
{
    return static_cast<std::uint8_t>(sw >> 8);
}
std::uint8_t lo(std::uint16_t sw)
{
    return static_cast<std::uint8_t>(sw & 0xFF);
}

CoreError failed(std::string_view what, std::uint16_t sw)
{
    return CoreError::card(fmt::format("{} failed: SW={:04X} (SW1={:02X}, SW2={:02X})", what, sw, hi(sw), lo(sw)));
}

// A command whose one good answer is 0x9000; any other is `card` "{what} failed: SW={:04X}
// (SW1={:02X}, SW2={:02X})".
Result<void> exchange_ok(const CardSession& session, std::span<const std::uint8_t> command, std::string_view what)
{
    const Bytes response = VELLUM_TRY(exchange(session, command, what));
    const std::uint16_t sw = VELLUM_TRY(status_word(response));
    if (sw != sw_ok)
        return std::unexpected(failed(what, sw));
    return {};
}

// From the current DF, where the reset leaves the master file; from the master file where the
// card finds no DF00 there (another DF is current) or takes none that way.
Result<void> select_the_belpic_df(const CardSession& session)
{
    const Bytes response = VELLUM_TRY(exchange(session, select_belpic_df, "DF SELECT"));
    const std::uint16_t sw = VELLUM_TRY(status_word(response));
    if (sw == sw_ok)
        return {};
    if (sw != sw_not_found && sw != sw_wrong_parameters)
        return std::unexpected(failed("DF SELECT", sw));
    VELLUM_TRY(exchange_ok(session, select_master_file, "DF SELECT"));
    return exchange_ok(session, select_belpic_df, "DF SELECT");
}

// The VERIFY command with its 8-byte PIN block: 0x20 + the digit count, the digits as packed
// BCD (high nibble first, an odd last digit padded with F), the rest FF.
SecretBytes verify_command(std::string_view pin)
{
    SecretBytes command;
    command.reserve(13);
    for (std::uint8_t b : {0x00, 0x20, 0x00, 0x01, 0x08})
        command.push_back(b);
    command.push_back(static_cast<std::uint8_t>(0x20 + pin.size()));
    for (std::size_t i = 0; i < 7; ++i) {
        const std::size_t d = 2 * i;
        const std::uint8_t high = d < pin.size() ? static_cast<std::uint8_t>(pin[d] - '0') : 0x0F;
        const std::uint8_t low = d + 1 < pin.size() ? static_cast<std::uint8_t>(pin[d + 1] - '0') : 0x0F;
        command.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return command;
}

enum class Verified { yes, retry };

struct VerifyResult {
    Verified outcome;
    std::uint8_t tries_left = 0;
};

Result<VerifyResult> verify_pin(const CardSession& session, const SecretString& pin)
{
    if (pin.size() < 4 || pin.size() > 12)
        return std::unexpected(CoreError::pin("PIN must be 4 to 12 digits"));
    for (char c : pin.view())
        if (c < '0' || c > '9')
            return std::unexpected(CoreError::pin("PIN must contain only numeric digits"));

    std::uint16_t sw = 0;
    {
        const SecretBytes command = verify_command(pin.view());
        const Bytes response = VELLUM_TRY(exchange(session, std::span(command.data(), command.size()), "PIN"));
        sw = VELLUM_TRY(status_word(response));
    }
    switch (sw) {
    case sw_ok: return VerifyResult{Verified::yes};
    case 0x63C1:
    case 0x63C2:
    case 0x63C3: return VerifyResult{Verified::retry, static_cast<std::uint8_t>(sw & 0x0F)};
    case 0x63C0:
    case 0x6983: return std::unexpected(CoreError::pin_blocked());
    case 0x6700: return std::unexpected(CoreError::pin("wrong APDU length"));
    case 0x6A86: return std::unexpected(CoreError::pin("incorrect APDU parameters"));
    case 0x6A88: return std::unexpected(CoreError::pin("PIN verification method not found"));
    case 0x6D00: return std::unexpected(CoreError::pin("invalid APDU instruction"));
    default:
        return std::unexpected(
            CoreError::pin(fmt::format("unknown error while validating PIN: SW1={:02X}, SW2={:02X}", hi(sw), lo(sw))));
    }
}

Result<Bytes> compute_signature(const CardSession& session, const Bytes& hash, bool is_ec)
{
    Bytes command{0x00, 0x2A, 0x9E, 0x9A};
    if (is_ec) {
        command.push_back(static_cast<std::uint8_t>(hash.size()));
        command.insert(command.end(), hash.begin(), hash.end());
    } else {
        if (hash.size() != 32)
            return std::unexpected(
                CoreError::crypto(fmt::format("expected SHA-256 hash (32 bytes), got {} bytes", hash.size())));
        command.push_back(static_cast<std::uint8_t>(sha256_digest_info.size() + hash.size()));
        command.insert(command.end(), sha256_digest_info.begin(), sha256_digest_info.end());
        command.insert(command.end(), hash.begin(), hash.end());
    }
    // Case 4 (ISO 7816-4 section 5.1). In T=0 it goes without Le: the card answers 61xx and the
    // data comes with GET RESPONSE (ISO 7816-3, APDUs over T=0). A TPDU reader passes the command
    // as given, so an Le there reaches the card as a byte past the data.
    if (session.active_protocol() != scard::protocol_t0)
        command.push_back(0x00);

    Bytes response = VELLUM_TRY(exchange(session, command, "signature"));
    const std::uint16_t sw = VELLUM_TRY(status_word(response));
    if (hi(sw) == 0x61) {
        const std::array<std::uint8_t, 5> get_response{0x00, 0xC0, 0x00, 0x00, lo(sw)};
        Bytes rest = VELLUM_TRY(exchange(session, get_response, "GET RESPONSE"));
        const std::uint16_t rest_sw = VELLUM_TRY(status_word(rest));
        if (rest_sw != sw_ok)
            return std::unexpected(
                CoreError::card(fmt::format("GET RESPONSE failed: SW1={:02X}, SW2={:02X}", hi(rest_sw), lo(rest_sw))));
        rest.resize(rest.size() - 2);
        return rest;
    }
    switch (sw) {
    case sw_ok: response.resize(response.size() - 2); return response;
    case 0x6700: return std::unexpected(CoreError::card("wrong length (hash size issue)"));
    case 0x6D00: return std::unexpected(CoreError::card("instruction code (INS) not supported"));
    case 0x6982: return std::unexpected(CoreError::card("security condition not satisfied (wrong PIN)"));
    case 0x6985: return std::unexpected(CoreError::card("conditions of use not satisfied"));
    case 0x6A80: return std::unexpected(CoreError::card("incorrect parameters in the command"));
    case 0x6A82: return std::unexpected(CoreError::card("file not found (wrong key slot selected)"));
    default:
        return std::unexpected(
            CoreError::card(fmt::format("unknown signing error: SW1={:02X}, SW2={:02X}", hi(sw), lo(sw))));
    }
}

// What one DF SELECT + MSE + VERIFY + signature sequence gave: the signature, or the tries left
// after a PIN the card refused.
struct Pass {
    std::optional<Bytes> signature;
    std::uint8_t tries_left = 0;
};

Result<Pass> sign_in_transaction(const CardSession& session, std::uint8_t key, std::uint8_t algorithm,
                                 const SecretString& pin, const Bytes& hash, bool is_ec)
{
    VELLUM_TRY(select_the_belpic_df(session));
    const std::array<std::uint8_t, 10> mse{0x00, 0x22, 0x41, 0xB6, 0x05, 0x04, 0x80, algorithm, 0x84, key};
    VELLUM_TRY(exchange_ok(session, mse, "MSE SET"));

    const VerifyResult verified = VELLUM_TRY(verify_pin(session, pin));
    if (verified.outcome == Verified::retry)
        return Pass{std::nullopt, verified.tries_left};

    Bytes signature = VELLUM_TRY(compute_signature(session, hash, is_ec));
    if (signature.empty())
        return std::unexpected(CoreError::card("card returned an empty signature; remove and reinsert the eID card"));
    return Pass{std::move(signature)};
}

} // namespace

Result<Bytes> EidSigner::sign(const Bytes& data)
{
    const Bytes hash = VELLUM_TRY(
        crypto::digest(m_is_ec ? crypto::DigestAlgorithm::sha384 : crypto::DigestAlgorithm::sha256, data));
    std::optional<std::uint8_t> retries_left;
    for (;;) {
        // Wiped when it goes out of scope, on every way out of this pass.
        const SecretString pin = VELLUM_TRY(m_pin_provider->ask(PinRequest{m_key, retries_left}));
        m_session->clock().sleep_for(50ms);

        std::uint8_t algorithm = 0x01;
        if (m_is_ec)
            algorithm = VELLUM_TRY(ec_algorithm_reference(hash.size()));
        for (int resets = 0;; ++resets) {
            // From the DF SELECT to the signature no other program reaches the card; the reset at
            // the end takes the verified PIN away before anyone else does. Never held while the
            // PIN is asked. A reset under it loses the card's state, not the PIN typed.
            const CardTransaction transaction = VELLUM_TRY(m_session->transaction(CardEnd::reset));
            Result<Pass> pass = sign_in_transaction(*m_session, key_reference(m_key), algorithm, pin, hash, m_is_ec);
            if (!pass && transaction.card_was_reset() && resets < max_reset_recoveries)
                continue;
            if (!pass)
                return std::unexpected(std::move(pass.error()));
            if (pass->signature)
                return std::move(*pass->signature);
            retries_left = pass->tries_left;
            break;
        }
    }
}

Result<std::vector<Bytes>> EidSigner::certificate_chain() const
{
    std::vector<Bytes> chain{m_certificate};
    chain.insert(chain.end(), m_chain.begin(), m_chain.end());
    return chain;
}

std::string_view EidSigner::signature_method() const
{
    return m_is_ec ? signature_method_ecdsa_sha384 : signature_method_rsa_sha256;
}

Result<EidSigner> make_eid_signer(const CardSession& session, EidKey key, bool is_ec, SharedPinProvider pin_provider)
{
    const EidFile file = EidFile::of(key == EidKey::authentication ? EidFileKind::AuthenticationCertificate
                                                                   : EidFileKind::NonRepudiationCertificate);
    Bytes certificate = VELLUM_TRY(read_eid_file(session, file));
    auto [ca, root] = VELLUM_TRY(read_ca_and_root(session));
    return EidSigner(std::move(certificate), {std::move(ca), std::move(root)}, session, std::move(pin_provider), key,
                     is_ec);
}

} // namespace vellum::core::eid
