// The small checks of what eHealth sends beside the reply parse itself: the SOAP fault check,
// the version file's classification, and the ETK registration replies with their Base64
// challenge and token.
// The input is tried as a whole reply and as the bare texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ra/etkra.h"
#include "ra/reply.h"
#include "ra/transport.h"
#include "ra/version.h"
#include "soap_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellum::core::ra;
    if (size > 256 * 1024)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)detail::soap_fault(text);
    (void)classify_server_version(text);
    (void)decode_challenge(text);

    auto input = vellum::fuzz::soap_input(text);
    if (!input)
        return 0;
    const XmlElement response = input->response;
    if (auto c = require_challenge(response))
        (void)decode_challenge(*c);
    if (auto e = require_etk(response))
        (void)decode_etk(*e);
    return 0;
}
