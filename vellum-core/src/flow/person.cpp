/*
 * Builds the certificate service's Person from the card's identity: ssin and last name as read,
 * then the first names followed by the middle name only when it is present and not blank after
 * trimming, the middle name itself kept untrimmed.
 */
#include "flow/person.h"

#include "core/text.h"

namespace vellum::core::flow {

std::vector<std::string> first_names_list(const eid::EidIdentity& identity)
{
    std::vector<std::string> names{identity.first_names};
    if (identity.middle_name && !text::trim_space(*identity.middle_name).empty())
        names.push_back(*identity.middle_name);
    return names;
}

ra::Person person_from_identity(const eid::EidIdentity& identity)
{
    return ra::Person{identity.ssin, first_names_list(identity), identity.last_name};
}

} // namespace vellum::core::flow
