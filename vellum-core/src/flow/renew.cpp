/*
 * Decides from eHealth's description of a certificate whether renewal is allowed now, and checks
 * that a certificate's subject names the card holder's SSIN. read_service_date accepts dates with
 * or without an offset for check_renewable. subject_ssins collects every SSIN the subject gives,
 * check_same_holder compares them with one number, and check_card_holder takes that number from
 * the card's identity file.
 */
#include "flow/renew.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/rfc3339.h"
#include "crypto/certificate.h"
#include "eid/read.h"
#include "ra/records.h"
#include "ra/request_text.h"

namespace vellum::core::flow {

std::optional<UtcInstant> read_service_date(std::string_view text)
{
    const std::string trimmed = ra::trim_unicode_space(text);
    if (auto instant = parse_rfc3339(trimmed))
        return *instant;
    // The form without offset differs from RFC 3339 only by the missing offset and by allowing
    // nothing but "T" between date and time: read it as RFC 3339 in UTC.
    if (trimmed.size() < 11 || trimmed[10] != 'T')
        return std::nullopt;
    // Reached only when a T follows the ten characters of YYYY-MM-DD; appending Z turns the
    // offset-less form into an RFC 3339 UTC text.
    if (auto instant = parse_rfc3339(trimmed + "Z"))
        return *instant;
    return std::nullopt;
}

Result<void> check_renewable(const ra::CertificateInfo& info, UtcInstant now)
{
    // Compared exactly and before replaceable is looked at, so a revoked certificate is refused
    // even when it is marked replaceable.
    if (info.authentication_certificate_status == "REVOKED")
        return std::unexpected(
            CoreError::protocol("the existing certificate is revoked; request a new certificate instead"));
    // A replaceable certificate skips both date checks.
    if (info.replaceable)
        return {};
    if (info.replacement_period_start_date) {
        const auto start = read_service_date(*info.replacement_period_start_date);
        // An unreadable start date is ignored; the error carries the text as received, not the
        // parsed instant.
        if (start && now < *start)
            return std::unexpected(CoreError::not_yet_renewable(*info.replacement_period_start_date));
    }
    if (info.valid_not_after) {
        const auto end = read_service_date(*info.valid_not_after);
        if (end && now > *end)
            return std::unexpected(CoreError::no_longer_renewable());
    }
    return {};
}

namespace {

constexpr std::string_view ssin_prefix = "SSIN=";

// The SSINs the subject names its holder by, in the name's order.
std::vector<std::string> subject_ssins(const crypto::Certificate& certificate)
{
    std::vector<std::string> found;
    for (const auto& [type, value] : crypto::subject_attributes(certificate)) {
        // A serialNumber is taken whole and untrimmed; OU and CN values need the prefix, and a CN
        // is cut at its first comma before trimming.
        if (type == "serialNumber") {
            found.push_back(value);
        } else if ((type == "organizationalUnitName" || type == "commonName") && value.starts_with(ssin_prefix)) {
            std::string_view number = std::string_view(value).substr(ssin_prefix.size());
            if (type == "commonName")
                number = number.substr(0, number.find(','));
            found.push_back(ra::trim_unicode_space(number));
        }
    }
    return found;
}

} // namespace

Result<void> check_same_holder(const crypto::Certificate& certificate, std::string_view ssin)
{
    const auto named = subject_ssins(certificate);
    // At least one SSIN must be named and all must match; the message lists the other SSINs once
    // each, and says no SSIN when the subject gives none.
    if (!named.empty() && std::ranges::all_of(named, [&](const std::string& s) { return s == ssin; }))
        return {};
    std::vector<std::string> others;
    for (const auto& s : named)
        if (s != ssin && std::ranges::find(others, s) == others.end())
            others.push_back(s);
    return std::unexpected(CoreError::protocol(
        fmt::format("the keystore's certificate is not the card holder's (it names {}, the card {}): renew it "
                    "with its holder's card",
                    others.empty() ? "no SSIN" : fmt::format("SSIN {}", fmt::join(others, ", ")), ssin)));
}

Result<void> check_card_holder(const eid::CardSession& card, const crypto::Certificate& certificate)
{
    const auto file = VELLUM_TRY(eid::read_eid_file(card, eid::EidFile::of(eid::EidFileKind::Identity)));
    const auto identity = VELLUM_TRY(eid::parse_identity_file(file));
    return check_same_holder(certificate, identity.ssin);
}

} // namespace vellum::core::flow
