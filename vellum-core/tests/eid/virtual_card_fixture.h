#pragma once

// The virtual eID applet in a simulated reader, for tests of reading and signing.

#include <map>
#include <memory>

#include "eid/card_session.h"
#include "sim_pcsc.h"
#include "virtual_card.h"

namespace vellum::core::eid::testing {

namespace ve = vellum::tools::virtual_eid;

// Key generation is slow: one PKI per key type for the whole test binary, copied per card.
inline const ve::CardPki& shared_pki(ve::KeyType type)
{
    static std::map<ve::KeyType, ve::CardPki> cache;
    auto it = cache.find(type);
    if (it == cache.end()) {
        auto made = ve::make_card_pki(type, ve::CardHolder{"85073003328", "Alice Marie", "Peeters"});
        if (!made)
            throw std::runtime_error(made.error());
        it = cache.emplace(type, std::move(*made)).first;
    }
    return it->second;
}

// A simulated reader holding either the virtual eID card or a scripted card, connected.
struct CardInReader {
    SimPlatform sim;
    std::shared_ptr<ve::VirtualEidCard> card;
    std::optional<CardSession> session;

    // A card of T=0, as eID cards; one of T=1 is connected with that protocol.
    explicit CardInReader(ve::KeyType type = ve::KeyType::rsa, ve::Identity identity = {}, std::string pin = "1234",
                          ve::Protocol protocol = ve::Protocol::t0)
        : card(std::make_shared<ve::VirtualEidCard>(ve::share_card_pki(shared_pki(type)), std::move(identity),
                                                    std::move(pin), Bytes(ve::atr_20.begin(), ve::atr_20.end()),
                                                    ve::Faults{}, protocol))
    {
        sim.pcsc->protocol = protocol == ve::Protocol::t1 ? scard::protocol_t1 : scard::protocol_t0;
        connect([c = card](const Bytes& apdu) { return c->process(apdu); }, [c = card] { c->reset(); });
    }

    explicit CardInReader(std::function<Bytes(const Bytes&)> scripted) { connect(std::move(scripted), nullptr); }

    // The commands the card received since the connection.
    [[nodiscard]] const std::vector<Bytes>& commands() const { return sim.pcsc->commands; }

private:
    void connect(std::function<Bytes(const Bytes&)> respond, std::function<void()> on_reset)
    {
        sim.pcsc->add_reader("Virtual PCD 00 00");
        sim.pcsc->insert("Virtual PCD 00 00",
                         SimCard{Bytes(ve::atr_20.begin(), ve::atr_20.end()), false, std::move(respond)});
        sim.pcsc->on_card_reset = std::move(on_reset);
        auto connected = connect_eid_card(sim.platform());
        if (!connected)
            throw std::runtime_error(connected.error().message());
        session.emplace(std::move(*connected));
        sim.clock->sleeps.clear();
        sim.pcsc->trace.clear();
    }
};

} // namespace vellum::core::eid::testing
