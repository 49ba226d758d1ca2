/*
 * Maps each CoreErrorKind to its code and its message, and builds CoreError values through one
 * named factory per kind. The codes table is indexed by the kind's numeric value, so its entries
 * must follow the enum's order. Each factory fills the payload that its kind's message reads:
 * m_text, m_tries_left, or the status code with its detail codes and message. message() formats
 * that payload into the sentence shown to the user.
 */
#include "core/error.h"

#include <array>

#include <fmt/format.h>

namespace vellum::core {

namespace {

// The array's size is core_error_kind_count, so an extra entry fails to compile, while a missing
// one leaves an empty view at the end. The 21 names must match the enum one for one, in order.
constexpr std::array<std::string_view, core_error_kind_count> codes = {
    "card",
    "no_reader",
    "no_card",
    "several_cards",
    "pin_incorrect",
    "pin_blocked",
    "pin_cancelled",
    "pin",
    "transport",
    "protocol",
    "status",
    "no_health_care_quality",
    "not_yet_delivered",
    "update_required",
    "version_unreachable",
    "not_yet_renewable",
    "no_longer_renewable",
    "crypto",
    "wrong_password",
    "keystore_completed",
    "io",
};

} // namespace

std::string_view core_error_code(CoreErrorKind kind) noexcept
{
    // The kind must be an enumerator; its value is its position, e.g. pin_incorrect is 4 and gives
    // "pin_incorrect".
    return codes[static_cast<std::size_t>(kind)];
}

CoreError CoreError::card(std::string text)
{
    return CoreError(CoreErrorKind::card, std::move(text));
}
CoreError CoreError::no_reader()
{
    return CoreError(CoreErrorKind::no_reader);
}
CoreError CoreError::no_card()
{
    return CoreError(CoreErrorKind::no_card);
}
CoreError CoreError::several_cards()
{
    return CoreError(CoreErrorKind::several_cards);
}
CoreError CoreError::pin_incorrect(std::uint8_t tries_left)
{
    // The tries left have their own field, set after construction because the private constructor
    // takes only a kind and a text.
    CoreError e(CoreErrorKind::pin_incorrect);
    e.m_tries_left = tries_left;
    return e;
}
CoreError CoreError::pin_blocked()
{
    return CoreError(CoreErrorKind::pin_blocked);
}
CoreError CoreError::pin_cancelled()
{
    return CoreError(CoreErrorKind::pin_cancelled);
}
CoreError CoreError::pin(std::string text)
{
    return CoreError(CoreErrorKind::pin, std::move(text));
}
CoreError CoreError::transport(std::string text)
{
    return CoreError(CoreErrorKind::transport, std::move(text));
}
CoreError CoreError::protocol(std::string text)
{
    return CoreError(CoreErrorKind::protocol, std::move(text));
}
CoreError CoreError::status(std::string status_code, std::vector<std::string> detail_codes, std::string message)
{
    // The status code is kept as m_text, so text() gives it and message() places it before the
    // status message.
    CoreError e(CoreErrorKind::status, std::move(status_code));
    e.m_detail_codes = std::move(detail_codes);
    e.m_status_message = std::move(message);
    return e;
}
CoreError CoreError::no_health_care_quality()
{
    return CoreError(CoreErrorKind::no_health_care_quality);
}
CoreError CoreError::not_yet_delivered()
{
    return CoreError(CoreErrorKind::not_yet_delivered);
}
CoreError CoreError::update_required(std::string server_version)
{
    // The server version is kept as m_text, which the message quotes.
    return CoreError(CoreErrorKind::update_required, std::move(server_version));
}
CoreError CoreError::version_unreachable(std::string text)
{
    return CoreError(CoreErrorKind::version_unreachable, std::move(text));
}
CoreError CoreError::not_yet_renewable(std::string date)
{
    // The date is kept as the text given, not parsed.
    return CoreError(CoreErrorKind::not_yet_renewable, std::move(date));
}
CoreError CoreError::no_longer_renewable()
{
    return CoreError(CoreErrorKind::no_longer_renewable);
}
CoreError CoreError::crypto(std::string text)
{
    return CoreError(CoreErrorKind::crypto, std::move(text));
}
CoreError CoreError::wrong_password(std::string text)
{
    return CoreError(CoreErrorKind::wrong_password, std::move(text));
}
CoreError CoreError::keystore_completed()
{
    return CoreError(CoreErrorKind::keystore_completed);
}
CoreError CoreError::io(std::string text)
{
    return CoreError(CoreErrorKind::io, std::move(text));
}

std::string CoreError::message() const
{
    switch (m_kind) {
    case CoreErrorKind::card: return fmt::format("card error: {}", m_text);
    case CoreErrorKind::no_reader: return "no smartcard reader is connected";
    case CoreErrorKind::no_card: return "no eID card found in a reader";
    case CoreErrorKind::several_cards: return "several eID cards are inserted; keep only one";
    case CoreErrorKind::pin_incorrect:
        // The count is widened to unsigned before formatting, e.g. 2 tries left gives "incorrect
        // PIN, 2 attempt(s) remaining".
        return fmt::format("incorrect PIN, {} attempt(s) remaining", static_cast<unsigned>(m_tries_left));
    case CoreErrorKind::pin_blocked: return "PIN blocked; unblock it with the PUK code";
    case CoreErrorKind::pin_cancelled: return "PIN entry cancelled or timed out";
    case CoreErrorKind::pin: return fmt::format("PIN error: {}", m_text);
    case CoreErrorKind::transport: return fmt::format("transport error: {}", m_text);
    case CoreErrorKind::protocol: return fmt::format("protocol error: {}", m_text);
    // A status code S with message M gives "eHealth status S: M"; the detail codes are left out of
    // the message.
    case CoreErrorKind::status: return fmt::format("eHealth status {}: {}", m_text, m_status_message);
    case CoreErrorKind::no_health_care_quality:
        return "this eID holds no health care quality: an eHealth certificate cannot be requested";
    case CoreErrorKind::not_yet_delivered:
        return "the certificate has not been delivered by eHealth yet; try again later";
    case CoreErrorKind::update_required:
        return fmt::format(
            "eHealth requires a newer certificate manager (server version {}); please update the application", m_text);
    case CoreErrorKind::version_unreachable:
        return fmt::format("cannot verify the eHealth certificate manager version: {}", m_text);
    case CoreErrorKind::not_yet_renewable: return fmt::format("the certificate cannot be renewed before {}", m_text);
    case CoreErrorKind::no_longer_renewable:
        return "the certificate has expired and can no longer be renewed; request a new certificate";
    case CoreErrorKind::crypto: return fmt::format("crypto error: {}", m_text);
    case CoreErrorKind::wrong_password: return fmt::format("wrong password: {}", m_text);
    case CoreErrorKind::keystore_completed:
        return "this keystore already holds an issued certificate; there is nothing to complete";
    case CoreErrorKind::io: return fmt::format("io error: {}", m_text);
    }
    // Reached only for a kind outside the enumeration, and gives an empty message.
    return {};
}

} // namespace vellum::core
