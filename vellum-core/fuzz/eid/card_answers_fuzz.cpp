// A card whose every answer comes from the fuzz input, behind the simulated PC/SC service:
// reading a file and signing must end in data or an error, never hang, never read past an
// answer, and always close the transaction they opened.
//
// Input: one byte choosing the operation (bits 0-2: the file, or a signature with bit 3 set;
// bit 4: EC; bit 5: non-repudiation key), then the answers in turn, each a length byte and
// that many bytes; a length of 255 is a transmit failure (the card reset under us). When the
// input runs out, the card answers nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "eid/eid_signer.h"
#include "eid/read.h"
#include "sim_pcsc.h"

namespace {

using namespace vellum::core;
using namespace vellum::core::eid;

constexpr EidFileKind files[] = {EidFileKind::Identity, EidFileKind::AuthenticationCertificate,
                                 EidFileKind::NonRepudiationCertificate, EidFileKind::CACertificate,
                                 EidFileKind::RootCertificate};

struct Answers {
    std::span<const std::uint8_t> rest;

    // A length of 255 makes the next transmit find the card reset under it.
    void before_transmit(testing::SimPcsc& pcsc)
    {
        if (!rest.empty() && rest[0] == 255) {
            rest = rest.subspan(1);
            pcsc.reset_by_other();
        }
    }
    Bytes next()
    {
        if (rest.empty())
            return {};
        const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
        Bytes answer(rest.begin() + 1, rest.begin() + 1 + static_cast<std::ptrdiff_t>(n));
        rest = rest.subspan(1 + n);
        return answer;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t choice = data[0];
    testing::SimPlatform sim;
    Answers answers{std::span(data + 1, size - 1)};
    sim.pcsc->before_transmit = [&] { answers.before_transmit(*sim.pcsc); };
    sim.pcsc->add_reader("Reader");
    const Bytes atr{0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
                    0x85, 0x04, 0x01, 0x20, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00};
    sim.pcsc->insert("Reader", testing::SimCard{atr, false, [&](const Bytes&) { return answers.next(); }});
    {
        auto session = connect_eid_card(sim.platform());
        if (!session)
            std::abort();
        if ((choice & 0x08) == 0) {
            const auto file = read_eid_file(*session, EidFile::of(files[(choice & 0x07) % std::size(files)]));
            // Offsets are 15 bits; the last step adds at most 255 bytes.
            if (file && file->size() > 0x7FFF + 255)
                std::abort();
        } else {
            int asked = 0;
            auto pins = std::make_shared<PinProvider>([&](const PinRequest&) -> Result<SecretString> {
                ++asked;
                return SecretString(asked % 3 == 0 ? "12a4" : "1234");
            });
            const EidKey key = (choice & 0x20) != 0 ? EidKey::non_repudiation : EidKey::authentication;
            EidSigner signer({}, {}, *session, pins, key, (choice & 0x10) != 0);
            const auto signature = signer.sign(Bytes{'<', 'a', '/', '>'});
            if (signature && signature->empty())
                std::abort();
        }
        if (sim.pcsc->in_transaction || sim.pcsc->transmits_outside_transaction != 0)
            std::abort();
    }
    return 0;
}
