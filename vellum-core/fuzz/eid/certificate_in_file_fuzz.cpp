// Feeds arbitrary bytes to the cut of a certificate file to its certificate: it must give a
// prefix of the bytes that is one whole DER SEQUENCE, cut again to itself, or an error, and
// never read past the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "eid/read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellum::core::eid;
    const EidFile file = EidFile::of(EidFileKind::RootCertificate);
    const auto bytes = std::span(data, size);
    const auto certificate = certificate_in_file(file, bytes);
    if (!certificate)
        return 0;
    if (certificate->size() < 2 || certificate->size() > size || (*certificate)[0] != 0x30 ||
        !std::equal(certificate->begin(), certificate->end(), bytes.begin()))
        std::abort();
    const auto again = certificate_in_file(file, *certificate);
    if (!again || *again != *certificate)
        std::abort();
    return 0;
}
