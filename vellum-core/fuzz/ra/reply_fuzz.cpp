// Reply parsing as every operation does it: parse, body, status, warnings, and each
// CertificateInfo of the response element.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ra/reply.h"
#include "soap_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellum::core::ra;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto input = vellum::fuzz::soap_input(text);
    if (!input)
        return 0;
    const XmlElement response = input->response;
    (void)check_status(response);
    (void)warnings_from_status_detail(response);
    for (XmlElement info : certificate_info_elements(response))
        (void)parse_certificate_info(info);
    (void)child_text(response, "PublicKeyIdentifier");
    return 0;
}
