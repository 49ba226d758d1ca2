/*
 * Maps each RevocationReason to its request-element name and back. The reverse lookup scans
 * `revocation_reasons` and compares against the forward names, so both directions use one table of
 * texts.
 */
#include "ra/records.h"

namespace vellum::core::ra {

std::string_view revocation_reason_name(RevocationReason reason) noexcept
{
    switch (reason) {
    case RevocationReason::key_compromise: return "keyCompromise";
    case RevocationReason::affiliation_changed: return "affiliationChanged";
    case RevocationReason::superseded: return "superseded";
    case RevocationReason::cessation_of_operation: return "cessationOfOperation";
    }
    // Reached only for a value outside the four enumerators.
    return "keyCompromise";
}

std::optional<RevocationReason> revocation_reason_from_name(std::string_view name) noexcept
{
    // Exact, case-sensitive match; an unknown name gives nullopt.
    for (const RevocationReason r : revocation_reasons)
        if (revocation_reason_name(r) == name)
            return r;
    return std::nullopt;
}

} // namespace vellum::core::ra
