// Feeds arbitrary bytes to the identity-file parser: it must give an identity or an error,
// never read out of bounds, and every text it gives must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/text.h"
#include "eid/read.h"

namespace {

bool valid_utf8(const std::string& s)
{
    return vellum::core::text::is_utf8(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto parsed = vellum::core::eid::parse_identity_file(std::span(data, size));
    if (parsed) {
        bool ok = valid_utf8(parsed->ssin) && valid_utf8(parsed->last_name) && valid_utf8(parsed->first_names);
        if (parsed->middle_name)
            ok = ok && valid_utf8(*parsed->middle_name);
        if (parsed->card_number)
            ok = ok && valid_utf8(*parsed->card_number);
        if (!ok)
            std::abort();
    }
    return 0;
}
