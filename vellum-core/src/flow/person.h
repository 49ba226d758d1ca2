#pragma once

// The card's holder as the certificate service names him.

#include <string>
#include <vector>

#include "eid/identity.h"
#include "ra/records.h"

namespace vellum::core::flow {

// The first-names text unchanged, then the middle name when present and not blank.
[[nodiscard]] std::vector<std::string> first_names_list(const eid::EidIdentity& identity);

// A Person from the card's identity (ssin, first_names_list, last name).
[[nodiscard]] ra::Person person_from_identity(const eid::EidIdentity& identity);

} // namespace vellum::core::flow
