// Contract extraction from a parsed reply, with both targets of the system.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ra/contract.h"
#include "ra/namespaces.h"
#include "soap_input.h"

// The low bit of the first byte picks the target, so one corpus reaches both: an odd first byte
// reads a revocation contract in the protocol namespace, while an even byte or empty input reads a
// certificate contract in the core namespace.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellum::core::ra;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool revocation = size > 0 && (data[0] & 1) != 0;
    auto input = vellum::fuzz::soap_input(text);
    if (!input)
        return 0;
    // The response element lies in this document, which input owns, so input must stay alive while
    // either is used.
    XmlDocument& doc = input->doc;
    const XmlElement response = input->response;
    auto contract = revocation ? extract_contract(response, doc, contract_prefix_revocation, certra_protocol_namespace)
                               : extract_contract(response, doc, contract_prefix_certificate, certra_core_namespace);
    if (contract) {
        // The text must be one well-formed element again.
        auto again = parse_response_xml(contract->contract);
        // Any failure to parse again, or a root whose local name is not Contract, traps, and the
        // fuzzer reports it as a crash.
        if (!again || !again->root() || again->root()->local_name() != "Contract")
            __builtin_trap();
    }
    return 0;
}
