#pragma once

#include <string_view>

#include "core/error.h"
#include "ra/records.h"
#include "ra/reply.h"

namespace vellum::core::ra {

// Target of a contract from generateContract (request and renewal): prefix "core".
inline constexpr std::string_view contract_prefix_certificate = "core";
// Target of a contract from generateRevocationContract: prefix "v2" of the protocol namespace.
inline constexpr std::string_view contract_prefix_revocation = "v2";

// Lifts the response element's Contract child out of the reply as a standalone element named
// Contract in `target_namespace` (prefix `target_prefix`, or that prefix followed by a counter
// when the prefix is bound to another namespace in scope), with the contract's child elements
// moved into it and every in-scope namespace it does not declare added to its start tag; and
// the text of the contract's DN child.
// Edits `document` (inserts the new element, moves the children): discard it afterwards.
// Fails with `protocol` "response has no Contract element", "contract has no DN element" or
// "contract fragment: {step}".
[[nodiscard]] Result<ContractDocument> extract_contract(XmlElement response, XmlDocument& document,
                                                        std::string_view target_prefix,
                                                        std::string_view target_namespace);

} // namespace vellum::core::ra
