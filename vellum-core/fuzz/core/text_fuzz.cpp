// Feeds arbitrary bytes to the UTF-8 and XML character checks and to the Base64 decoder: the
// lossy form is always UTF-8 and unchanged for UTF-8 input, the decoder and the checks agree,
// and what decodes re-encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellum::core::text;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string lossy = utf8_lossy(in);
    if (!is_utf8(lossy) || (is_utf8(in) && lossy != in))
        std::abort();
    std::string again;
    for (char32_t cp : utf8_decode(in))
        utf8_append(again, cp);
    if (again != lossy)
        std::abort();
    const auto found = first_non_xml_char(in);
    if (found && found->offset >= size)
        std::abort();
    if (!found && !is_utf8(in))
        std::abort();
    if (trim_space(in).size() > size)
        std::abort();
    if (auto bytes = base64_decode(in); bytes && base64_encode(*bytes) != in)
        std::abort();
    return 0;
}
