// generateCertificate's reply read for its request: the reply, the status and what the answer
// states of the request it answers.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ra/refusal.h"
#include "soap_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellum::core::ra;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const RequestNames names{"_0F1E2D3C4B5A69788796A5B4C3D2E1F0", "8E2A4BC6D0F3A1B5C7D9E0F2A4B6C8D0E1F3A5B7"};
    (void)read_generate_certificate_reply(text, names);
    if (auto input = vellum::fuzz::soap_input(text)) {
        if (auto answer = stated_answer(input->response))
            (void)refusal_of(*answer, names);
    }
    return 0;
}
