#pragma once

// The contracts of the simulated certificate service: the Contract element it hands out with
// generateContract and generateRevocationContract, and the reading of the contract a
// generateCertificate or revoke request carries back. A contract has no identifier element:
// the service knows it again by its terms.

#include <string>
#include <string_view>
#include <vector>

#include "handles.h"
#include "store.h"

namespace vellum::sim {

// First names as one text, separated by blanks.
[[nodiscard]] std::string joined_names(const std::vector<std::string>& names);

// An actor element (element is its qualified name): common:Id of Type SSIN, one common:FirstName
// per first name, common:Name.
[[nodiscard]] std::string actor_xml(std::string_view element, const std::string& ssin,
                                    const std::vector<std::string>& first_names, const std::string& last_name);

// The localised texts of a certificate contract, one per language the service shows it in;
// each names the contract by its id, so that no two contracts read alike.
[[nodiscard]] std::vector<LocalisedText> certificate_contract_texts(const ContractRecord& c);
// The same for a revocation contract.
[[nodiscard]] std::vector<LocalisedText> revocation_contract_texts(const ContractRecord& c);

// <v2:Contract> of a reply: the protocol namespace, its children in the core namespace (DN,
// Signer, [RevocationReason,] Text), the signer's in commons. The prefixes v2, core and common
// must be declared around it.
[[nodiscard]] std::string contract_xml(const ContractRecord& c);

// The terms of a carried-back Contract element of the published shape: DN, signer, revocation
// reason (when it has one) and texts. Kind, identifier and key identifier stay empty.
[[nodiscard]] ContractRecord contract_terms(const xmlNode* contract);

// Whether a carried-back contract holds exactly the terms of one handed out.
[[nodiscard]] bool same_terms(const ContractRecord& handed_out, const ContractRecord& carried_back);

} // namespace vellum::sim
